#include "net/tls13/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace vantik::net::tls13 {
namespace {

const EVP_MD* md(HashKind h) { return h == HashKind::Sha256 ? EVP_sha256() : EVP_sha384(); }

}  // namespace

size_t hashLen(HashKind h) { return h == HashKind::Sha256 ? 32 : 48; }

Bytes digest(HashKind h, ByteView data) {
  Bytes out(hashLen(h));
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md(h), nullptr);
  return out;
}

Bytes hmac(HashKind h, ByteView key, ByteView data) {
  Bytes out(hashLen(h));
  unsigned int n = 0;
  static const uint8_t kNone = 0;
  HMAC(md(h), key.empty() ? &kNone : key.data(), int(key.size()), data.data(), data.size(),
       out.data(), &n);
  return out;
}

Bytes hkdfExtract(HashKind h, ByteView salt, ByteView ikm) {
  Bytes zero(hashLen(h), 0);
  return hmac(h, salt.empty() ? ByteView(zero) : salt, ikm);
}

Bytes hkdfExpand(HashKind h, ByteView prk, ByteView info, size_t len) {
  Bytes out, t, in;
  for (uint8_t i = 1; out.size() < len; ++i) {
    in.assign(t.begin(), t.end());
    in.insert(in.end(), info.begin(), info.end());
    in.push_back(i);
    t = hmac(h, prk, in);
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(len);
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

bool equalBytes(ByteView a, ByteView b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Bytes randomBytes(size_t n) {
  Bytes out(n);
  if (n > 0) RAND_bytes(out.data(), int(n));
  return out;
}

void Transcript::replaceWithMessageHash() {
  Bytes h = digest(hash_, buf_);
  buf_ = {254, 0, 0, uint8_t(h.size())};
  buf_.insert(buf_.end(), h.begin(), h.end());
}

size_t aeadKeyLen(AeadKind k) { return k == AeadKind::Aes128Gcm ? 16 : 32; }

struct RecordAead::Ctx {
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  ~Ctx() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
};

RecordAead::~RecordAead() = default;

Result<std::unique_ptr<RecordAead>> RecordAead::create(AeadKind kind, ByteView key) {
  const EVP_CIPHER* c = kind == AeadKind::Aes128Gcm   ? EVP_aes_128_gcm()
                        : kind == AeadKind::Aes256Gcm ? EVP_aes_256_gcm()
                                                      : EVP_chacha20_poly1305();
  if (key.size() != aeadKeyLen(kind)) return Error("tls: wrong AEAD key length");
  std::unique_ptr<RecordAead> a(new RecordAead());
  a->c_ = std::make_unique<Ctx>();
  a->c_->enc = EVP_CIPHER_CTX_new();
  a->c_->dec = EVP_CIPHER_CTX_new();
  if (a->c_->enc == nullptr || a->c_->dec == nullptr ||
      EVP_EncryptInit_ex(a->c_->enc, c, nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(a->c_->dec, c, nullptr, key.data(), nullptr) != 1) {
    ERR_clear_error();
    return Error("tls: AEAD setup failed");
  }
  return a;
}

Result<void> RecordAead::seal(ByteView nonce, ByteView aad, ByteView plain, Bytes& out) {
  EVP_CIPHER_CTX* x = c_->enc;
  size_t at = out.size();
  out.resize(at + plain.size() + 16);
  int n = 0, f = 0;
  if (EVP_EncryptInit_ex(x, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_EncryptUpdate(x, nullptr, &n, aad.data(), int(aad.size())) != 1 ||
      EVP_EncryptUpdate(x, out.data() + at, &n, plain.data(), int(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(x, out.data() + at + n, &f) != 1 ||
      EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + at + plain.size()) != 1) {
    ERR_clear_error();
    out.resize(at);
    return Error("tls: record encryption failed");
  }
  return success();
}

bool RecordAead::open(ByteView nonce, ByteView aad, std::span<uint8_t> data, size_t& plainLen) {
  if (data.size() < 16) return false;
  EVP_CIPHER_CTX* x = c_->dec;
  size_t len = data.size() - 16;
  int n = 0, f = 0;
  if (EVP_DecryptInit_ex(x, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_DecryptUpdate(x, nullptr, &n, aad.data(), int(aad.size())) != 1 ||
      EVP_DecryptUpdate(x, data.data(), &n, data.data(), int(len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_AEAD_SET_TAG, 16, data.data() + len) != 1 ||
      EVP_DecryptFinal_ex(x, data.data() + n, &f) != 1) {
    ERR_clear_error();
    return false;
  }
  plainLen = len;
  return true;
}

}  // namespace vantik::net::tls13
