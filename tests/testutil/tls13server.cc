#include "tests/testutil/tls13server.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>

#include "base/crypto/hybrid.h"
#include "base/crypto/kdf.h"
#include "net/tls13/crypto.h"
#include "net/tls13/keyshare.h"
#include "net/tls13/messages.h"

namespace vantik::testutil {

using namespace net::tls13;

Bytes handshakeMessage(uint8_t type, ByteView body) {
  Bytes m;
  Writer w(m);
  w.u8(type);
  w.u24(uint32_t(body.size()));
  w.bytes(body);
  return m;
}

Ed25519Cert::Ed25519Cert() : Ed25519Cert(ByteView()) {}

Ed25519Cert::Ed25519Cert(ByteView hmacKey) : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME* n = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x, n);
  X509_set_pubkey(x, key_);
  X509_sign(x, key_, nullptr);
  if (!hmacKey.empty()) {
    uint8_t pub[32];
    size_t len = sizeof pub;
    EVP_PKEY_get_raw_public_key(key_, pub, &len);
    uint8_t mac[64];
    (void)crypto::hmac(crypto::HashKind::Sha512, hmacKey, ByteView(pub, 32), mac);
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, x);
    ASN1_BIT_STRING_set(const_cast<ASN1_BIT_STRING*>(sig), mac, 64);
  }
  der_.resize(size_t(i2d_X509(x, nullptr)));
  unsigned char* p = der_.data();
  i2d_X509(x, &p);
  X509_free(x);
}

Ed25519Cert::~Ed25519Cert() { EVP_PKEY_free(key_); }

Bytes Ed25519Cert::sign(ByteView msg) const {
  Bytes sig(64);
  size_t n = sig.size();
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestSignInit(c, nullptr, nullptr, nullptr, key_);
  EVP_DigestSign(c, sig.data(), &n, msg.data(), msg.size());
  EVP_MD_CTX_free(c);
  return sig;
}

std::optional<Bytes> firstHandshakeMessage(ByteView records) {
  Bytes msg;
  for (size_t at = 0; at + 5 <= records.size();) {
    size_t n = size_t(records[at + 3]) << 8 | records[at + 4];
    if (at + 5 + n > records.size()) break;
    msg.insert(msg.end(), records.begin() + long(at + 5), records.begin() + long(at + 5 + n));
    at += 5 + n;
  }
  if (msg.size() < 4) return std::nullopt;
  size_t len = 4 + (size_t(msg[1]) << 16 | size_t(msg[2]) << 8 | msg[3]);
  if (msg.size() < len) return std::nullopt;
  msg.resize(len);
  return msg;
}

ByteView ClientHello::keyShare(uint16_t group) const {
  for (const auto& [g, k] : keyShares) {
    if (g == group) return k;
  }
  return {};
}

bool parseClientHello(ClientHello& h) {
  if (h.msg.size() < 4 || h.msg[0] != kClientHello) return false;
  Reader r(ByteView(h.msg).subspan(4));
  uint16_t v;
  ByteView suites, comp, exts;
  if (!(r.u16(v) && r.bytes(32, h.random) && r.vec8(h.sessionId) && r.vec16(suites) &&
        r.vec8(comp) && r.vec16(exts))) {
    return false;
  }
  auto list = parseExtensions(exts);
  if (!list) return false;
  h.keyShares.clear();
  for (const auto& e : *list) {
    if (e.type != 0x0033) continue;
    Reader kr(e.body.subspan(2));
    while (!kr.empty()) {
      uint16_t g;
      ByteView k;
      if (!kr.u16(g) || !kr.vec16(k)) break;
      h.keyShares.emplace_back(g, k);
    }
  }
  return true;
}

const CipherSuite& ServerHandshake::suite() const { return *findSuite(0x1301); }

Result<Bytes> ServerHandshake::answer(const ClientHello& h, uint16_t group, const Ed25519Cert& cert,
                                      const Ed25519Cert& signer) {
  ByteView clientShare = h.keyShare(group);
  if (clientShare.empty()) return Error("no key share for the group");
  Bytes serverShare, secret;
  if (group == kX25519MlKem768) {
    std::array<uint8_t, crypto::kHybridServerShareSize> ss;
    crypto::HybridSecret hs;
    if (auto r = crypto::hybridServerShare(clientShare, ss, hs); !r) return r.error();
    serverShare.assign(ss.begin(), ss.end());
    secret.assign(hs.begin(), hs.end());
  } else {
    auto share = makeClassicKeyShare(group);
    if (!share) return share.error();
    auto x = (*share)->sharedSecret(clientShare);
    if (!x) return x.error();
    secret = *x;
    serverShare.assign((*share)->publicShare().begin(), (*share)->publicShare().end());
  }
  Bytes sh;
  Writer w(sh);
  w.u16(0x0303);
  w.bytes(randomBytes(32));
  auto s = w.open(1);
  w.bytes(h.sessionId);
  w.close(s);
  w.u16(0x1301);
  w.u8(0);
  auto x = w.open(2);
  w.bytes(Bytes{0x00, 0x2b, 0x00, 0x02, 0x03, 0x04, 0x00, 0x33});
  auto ksx = w.open(2);
  w.u16(group);
  auto kse = w.open(2);
  w.bytes(serverShare);
  w.close(kse);
  w.close(ksx);
  w.close(x);
  Bytes shMsg = handshakeMessage(kServerHello, sh);
  transcript_.add(h.msg);
  transcript_.add(shMsg);
  ks_.handshake(secret, transcript_.current());
  if (auto r = rec_.setWriteKey(suite(), ks_.serverHandshake()); !r) return r.error();
  if (auto r = rec_.setReadKey(suite(), ks_.clientHandshake()); !r) return r.error();
  Bytes out;
  RecordLayer plain;
  if (auto r = plain.write(kHandshake, shMsg, out); !r) return r.error();
  out.insert(out.end(), {kChangeCipherSpec, 3, 3, 0, 1, 1});
  Bytes flight;
  auto add = [&](uint8_t type, ByteView body) {
    Bytes m = handshakeMessage(type, body);
    transcript_.add(m);
    flight.insert(flight.end(), m.begin(), m.end());
  };
  add(kEncryptedExtensions, Bytes{0, 0});
  Bytes certMsg = {0};
  Writer cw(certMsg);
  auto l = cw.open(3);
  auto c = cw.open(3);
  cw.bytes(cert.der());
  cw.close(c);
  cw.u16(0);
  cw.close(l);
  add(kCertificate, certMsg);
  Bytes content(64, 0x20);
  Writer tw(content);
  tw.text("TLS 1.3, server CertificateVerify");
  tw.u8(0);
  tw.bytes(transcript_.current());
  Bytes cv = {0x08, 0x07, 0x00, 0x40};
  Bytes sig = signer.sign(content);
  cv.insert(cv.end(), sig.begin(), sig.end());
  add(kCertificateVerify, cv);
  add(kFinished, finishedData(HashKind::Sha256, ks_.serverHandshake(), transcript_.current()));
  if (auto r = rec_.write(kHandshake, flight, out); !r) return r.error();
  ks_.application(transcript_.current());
  return out;
}

Bytes ServerHandshake::expectedClientFinished() const {
  return handshakeMessage(
      kFinished, finishedData(HashKind::Sha256, ks_.clientHandshake(), transcript_.current()));
}

}  // namespace vantik::testutil
