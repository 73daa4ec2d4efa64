// The server's side of a TLS 1.3 handshake for tests, on our record layer and
// key schedule (OpenSSL for the primitives): ClientHello parsing, an Ed25519
// certificate (self-signed, or with REALITY's HMAC as its signature) and the
// server's flight with an Ed25519 CertificateVerify whatever the hello
// offered, as a REALITY server answers. No I/O; one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/tls13/keyschedule.h"
#include "net/tls13/record.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace vantik::testutil {

using net::tls13::Bytes;
using net::tls13::ByteView;

// A handshake message: type, 24-bit length, body.
Bytes handshakeMessage(uint8_t type, ByteView body);

// An Ed25519 key and a certificate for it (CN localhost, valid for an hour).
class Ed25519Cert {
 public:
  // Self-signed.
  Ed25519Cert();
  // Its signature field holds HMAC-SHA512(hmacKey, the 32-byte public key).
  explicit Ed25519Cert(ByteView hmacKey);
  ~Ed25519Cert();
  Ed25519Cert(const Ed25519Cert&) = delete;
  Ed25519Cert& operator=(const Ed25519Cert&) = delete;

  const Bytes& der() const { return der_; }
  // An Ed25519 signature of msg by the key.
  Bytes sign(ByteView msg) const;

 private:
  EVP_PKEY* key_;
  Bytes der_;
};

// The first handshake message carried by plaintext handshake records, once
// it has arrived whole.
std::optional<Bytes> firstHandshakeMessage(ByteView records);

// A ClientHello's fields; the views point into msg (not copyable).
struct ClientHello {
  Bytes msg;  // the whole handshake message
  ByteView random, sessionId;
  std::vector<std::pair<uint16_t, ByteView>> keyShares;

  ClientHello() = default;
  ClientHello(const ClientHello&) = delete;
  ClientHello& operator=(const ClientHello&) = delete;
  // The share offered for group; empty when none.
  ByteView keyShare(uint16_t group) const;
};
// Fills the fields from h.msg; false when it is no ClientHello.
bool parseClientHello(ClientHello& h);

// One handshake with TLS_AES_128_GCM_SHA256.
class ServerHandshake {
 public:
  // The server's flight for the hello: ServerHello (echoing the session ID)
  // on group (X25519 or X25519MLKEM768), a ChangeCipherSpec, then
  // EncryptedExtensions, Certificate (cert), CertificateVerify signed by
  // signer's key and Finished. The record layer then reads with the
  // client's handshake keys.
  Result<Bytes> answer(const ClientHello& h, uint16_t group, const Ed25519Cert& cert,
                       const Ed25519Cert& signer);
  // The client's Finished as it must arrive (a whole handshake message).
  Bytes expectedClientFinished() const;

  net::tls13::RecordLayer& records() { return rec_; }
  net::tls13::KeySchedule& keys() { return ks_; }
  const net::tls13::CipherSuite& suite() const;

 private:
  net::tls13::Transcript transcript_;
  net::tls13::KeySchedule ks_{net::tls13::HashKind::Sha256};
  net::tls13::RecordLayer rec_;
};

}  // namespace vantik::testutil
