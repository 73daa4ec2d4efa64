#include "net/tls13/crypto.h"

#include <openssl/evp.h>

#include "base/crypto/aead.h"
#include "base/crypto/kdf.h"

namespace vantik::net::tls13 {
namespace {

const EVP_MD* md(HashKind h) { return h == HashKind::Sha256 ? EVP_sha256() : EVP_sha384(); }
crypto::HashKind kind(HashKind h) {
  return h == HashKind::Sha256 ? crypto::HashKind::Sha256 : crypto::HashKind::Sha384;
}

}  // namespace

size_t hashLen(HashKind h) { return h == HashKind::Sha256 ? 32 : 48; }

Bytes digest(HashKind h, ByteView data) {
  Bytes out(hashLen(h));
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md(h), nullptr);
  return out;
}

// The key schedule's inputs are all of valid sizes: these cannot fail.
Bytes hmac(HashKind h, ByteView key, ByteView data) {
  Bytes out(hashLen(h));
  (void)crypto::hmac(kind(h), key, data, out);
  return out;
}

Bytes hkdfExtract(HashKind h, ByteView salt, ByteView ikm) {
  Bytes out(hashLen(h));
  (void)crypto::hkdfExtract(kind(h), salt, ikm, out);
  return out;
}

Bytes hkdfExpand(HashKind h, ByteView prk, ByteView info, size_t len) {
  Bytes out(len);
  (void)crypto::hkdfExpand(kind(h), prk, info, out);
  return out;
}

Bytes expandLabel(HashKind h, ByteView secret, std::string_view label, ByteView context,
                  size_t len) {
  Bytes info;
  Writer w(info);
  w.u16(uint16_t(len));
  auto l = w.open(1);
  w.text("tls13 ");
  w.text(label);
  w.close(l);
  auto c = w.open(1);
  w.bytes(context);
  w.close(c);
  return hkdfExpand(h, secret, info, len);
}

bool equalBytes(ByteView a, ByteView b) { return crypto::constantTimeEqual(a, b); }

Bytes randomBytes(size_t n) {
  Bytes out(n);
  (void)crypto::randomBytes(out);
  return out;
}

void Transcript::replaceWithMessageHash() {
  Bytes h = digest(hash_, buf_);
  buf_ = {254, 0, 0, uint8_t(h.size())};
  buf_.insert(buf_.end(), h.begin(), h.end());
}

size_t aeadKeyLen(AeadKind k) { return k == AeadKind::Aes128Gcm ? 16 : 32; }

struct RecordAead::Ctx {
  crypto::Aead aead;
};

RecordAead::~RecordAead() = default;

Result<std::unique_ptr<RecordAead>> RecordAead::create(AeadKind kind, ByteView key) {
  crypto::AeadKind k = kind == AeadKind::Aes128Gcm   ? crypto::AeadKind::Aes128Gcm
                       : kind == AeadKind::Aes256Gcm ? crypto::AeadKind::Aes256Gcm
                                                     : crypto::AeadKind::ChaCha20Poly1305;
  auto a = crypto::Aead::create(k, key);
  if (!a) return Error::wrap("tls", a.error());
  std::unique_ptr<RecordAead> r(new RecordAead());
  r->c_ = std::unique_ptr<Ctx>(new Ctx{std::move(*a)});
  return r;
}

Result<void> RecordAead::seal(ByteView nonce, ByteView aad, ByteView plain, Bytes& out) {
  size_t at = out.size();
  out.resize(at + plain.size() + 16);
  auto n = c_->aead.seal(nonce, aad, plain, std::span<uint8_t>(out).subspan(at));
  if (!n) {
    out.resize(at);
    return Error::wrap("tls: record encryption failed", n.error());
  }
  return success();
}

bool RecordAead::open(ByteView nonce, ByteView aad, std::span<uint8_t> data, size_t& plainLen) {
  if (data.size() < 16) return false;
  auto n = c_->aead.open(nonce, aad, data, data);
  if (!n) return false;
  plainLen = *n;
  return true;
}

}  // namespace vantik::net::tls13
