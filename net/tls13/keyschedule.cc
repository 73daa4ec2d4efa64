#include "net/tls13/keyschedule.h"

namespace vantik::net::tls13 {
namespace {

constexpr CipherSuite kSuites[] = {
    {0x1301, AeadKind::Aes128Gcm, HashKind::Sha256},
    {0x1302, AeadKind::Aes256Gcm, HashKind::Sha384},
    {0x1303, AeadKind::ChaCha20Poly1305, HashKind::Sha256},
};

Bytes deriveSecret(HashKind h, ByteView secret, std::string_view label, ByteView hash) {
  return expandLabel(h, secret, label, hash, hashLen(h));
}

}  // namespace

const CipherSuite* findSuite(uint16_t id) {
  for (const auto& s : kSuites) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

TrafficKeys trafficKeys(const CipherSuite& s, ByteView secret) {
  return {expandLabel(s.hash, secret, "key", {}, aeadKeyLen(s.aead)),
          expandLabel(s.hash, secret, "iv", {}, 12)};
}

Bytes nextTrafficSecret(HashKind h, ByteView secret) {
  return expandLabel(h, secret, "traffic upd", {}, hashLen(h));
}

Bytes finishedData(HashKind h, ByteView base, ByteView transcriptHash) {
  Bytes key = expandLabel(h, base, "finished", {}, hashLen(h));
  return hmac(h, key, transcriptHash);
}

KeySchedule::KeySchedule(HashKind h) : h_(h) {
  Bytes zero(hashLen(h), 0);
  early_ = hkdfExtract(h, {}, zero);
}

void KeySchedule::handshake(ByteView shared, ByteView helloHash) {
  Bytes derived = deriveSecret(h_, early_, "derived", digest(h_, {}));
  hs_ = hkdfExtract(h_, derived, shared);
  cHs_ = deriveSecret(h_, hs_, "c hs traffic", helloHash);
  sHs_ = deriveSecret(h_, hs_, "s hs traffic", helloHash);
}

void KeySchedule::application(ByteView finishedHash) {
  Bytes derived = deriveSecret(h_, hs_, "derived", digest(h_, {}));
  Bytes zero(hashLen(h_), 0);
  ms_ = hkdfExtract(h_, derived, zero);
  cAp_ = deriveSecret(h_, ms_, "c ap traffic", finishedHash);
  sAp_ = deriveSecret(h_, ms_, "s ap traffic", finishedHash);
}

}  // namespace vantik::net::tls13
