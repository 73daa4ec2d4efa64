// The TLS 1.3 key schedule (RFC 8446 section 7): cipher suites, the secrets
// of the handshake and application phases, traffic keys, Finished values and
// key updates. Pure functions over byte strings.
#pragma once

#include "net/tls13/crypto.h"

namespace vantik::net::tls13 {

struct CipherSuite {
  uint16_t id;
  AeadKind aead;
  HashKind hash;
};
// The suites this client implements, or nullptr.
const CipherSuite* findSuite(uint16_t id);

struct TrafficKeys {
  Bytes key;
  Bytes iv;
};
TrafficKeys trafficKeys(const CipherSuite& s, ByteView secret);
// The next generation of a traffic secret (KeyUpdate).
Bytes nextTrafficSecret(HashKind h, ByteView secret);
// HMAC over the transcript hash with the finished key of `base`.
Bytes finishedData(HashKind h, ByteView base, ByteView transcriptHash);

class KeySchedule {
 public:
  explicit KeySchedule(HashKind h);
  // After ServerHello: the (EC)DHE secret and the hash of ClientHello..ServerHello.
  void handshake(ByteView shared, ByteView helloHash);
  // After the server's Finished: the hash of ClientHello..server Finished.
  void application(ByteView finishedHash);

  HashKind hash() const { return h_; }
  const Bytes& clientHandshake() const { return cHs_; }
  const Bytes& serverHandshake() const { return sHs_; }
  const Bytes& clientApplication() const { return cAp_; }
  const Bytes& serverApplication() const { return sAp_; }
  const Bytes& handshakeSecret() const { return hs_; }
  const Bytes& masterSecret() const { return ms_; }

 private:
  HashKind h_;
  Bytes early_, hs_, ms_, cHs_, sHs_, cAp_, sAp_;
};

}  // namespace vantik::net::tls13
