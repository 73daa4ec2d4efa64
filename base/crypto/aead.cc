#include "base/crypto/aead.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <climits>
#include <cstring>
#include <string>

namespace vantik::crypto {
namespace {

// The cipher of a kind, fetched once for the process (an explicit fetch spares
// every new context the implicit look-up).
const EVP_CIPHER* cipherOf(AeadKind kind) {
  static const EVP_CIPHER* aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static const EVP_CIPHER* aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  static const EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  switch (kind) {
    case AeadKind::Aes128Gcm:
      return aes128;
    case AeadKind::Aes256Gcm:
      return aes256;
    case AeadKind::ChaCha20Poly1305:
    case AeadKind::XChaCha20Poly1305:
      return chacha;
  }
  return nullptr;
}

// True when a and b share memory without starting at the same byte.
bool badOverlap(const uint8_t* a, size_t an, const uint8_t* b, size_t bn) {
  if (a == b || an == 0 || bn == 0) return false;
  auto pa = reinterpret_cast<uintptr_t>(a);
  auto pb = reinterpret_cast<uintptr_t>(b);
  return pa < pb + bn && pb < pa + an;
}

inline uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

inline uint32_t load32le(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void store32le(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

inline void quarterRound(uint32_t* x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 7);
}

Error sizeError(std::string_view what, size_t got, size_t want) {
  return Error("aead: " + std::string(what) + " of " + std::to_string(got) + " bytes, want " +
               std::to_string(want));
}

}  // namespace

size_t aeadKeySize(AeadKind kind) { return kind == AeadKind::Aes128Gcm ? 16 : 32; }

size_t aeadNonceSize(AeadKind kind) { return kind == AeadKind::XChaCha20Poly1305 ? 24 : 12; }

std::string_view aeadName(AeadKind kind) {
  switch (kind) {
    case AeadKind::Aes128Gcm:
      return "AES-128-GCM";
    case AeadKind::Aes256Gcm:
      return "AES-256-GCM";
    case AeadKind::ChaCha20Poly1305:
      return "ChaCha20-Poly1305";
    case AeadKind::XChaCha20Poly1305:
      return "XChaCha20-Poly1305";
  }
  return "?";
}

void hchacha20(std::span<const uint8_t, 32> key, std::span<const uint8_t, 16> input,
               std::span<uint8_t, 32> out) {
  uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) x[4 + i] = load32le(key.data() + 4 * i);
  for (int i = 0; i < 4; ++i) x[12 + i] = load32le(input.data() + 4 * i);
  for (int round = 0; round < 10; ++round) {
    quarterRound(x, 0, 4, 8, 12);
    quarterRound(x, 1, 5, 9, 13);
    quarterRound(x, 2, 6, 10, 14);
    quarterRound(x, 3, 7, 11, 15);
    quarterRound(x, 0, 5, 10, 15);
    quarterRound(x, 1, 6, 11, 12);
    quarterRound(x, 2, 7, 8, 13);
    quarterRound(x, 3, 4, 9, 14);
  }
  for (int i = 0; i < 4; ++i) {
    store32le(out.data() + 4 * i, x[i]);
    store32le(out.data() + 16 + 4 * i, x[12 + i]);
  }
  OPENSSL_cleanse(x, sizeof x);
}

struct Aead::State {
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  std::array<uint8_t, 32> key{};  // XChaCha20-Poly1305 only: the subkeys' key

  ~State() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    OPENSSL_cleanse(key.data(), key.size());
  }

  // Sets the nonce (and for XChaCha20 the nonce's subkey) of the next record.
  bool start(AeadKind kind, EVP_CIPHER_CTX* ctx, std::span<const uint8_t> nonce, int encrypt) {
    if (kind != AeadKind::XChaCha20Poly1305) {
      return EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), encrypt) == 1;
    }
    std::array<uint8_t, 32> subkey;
    std::array<uint8_t, 12> n12{};
    hchacha20(std::span<const uint8_t, 32>(key), nonce.first<16>(), subkey);
    std::memcpy(n12.data() + 4, nonce.data() + 16, 8);
    bool ok = EVP_CipherInit_ex(ctx, nullptr, nullptr, subkey.data(), n12.data(), encrypt) == 1;
    OPENSSL_cleanse(subkey.data(), subkey.size());
    return ok;
  }
};

Aead::Aead(AeadKind kind, std::unique_ptr<State> state) : kind_(kind), st_(std::move(state)) {}
Aead::Aead(Aead&& other) noexcept = default;
Aead& Aead::operator=(Aead&& other) noexcept = default;
Aead::~Aead() = default;

Result<Aead> Aead::create(AeadKind kind, std::span<const uint8_t> key) {
  if (key.size() != aeadKeySize(kind)) return sizeError("key", key.size(), aeadKeySize(kind));
  const EVP_CIPHER* cipher = cipherOf(kind);
  if (cipher == nullptr) return Error("aead: " + std::string(aeadName(kind)) + " is not available");
  auto st = std::make_unique<State>();
  st->enc = EVP_CIPHER_CTX_new();
  st->dec = EVP_CIPHER_CTX_new();
  if (st->enc == nullptr || st->dec == nullptr) return Error("aead: out of memory");
  // XChaCha20 keys each record with a subkey; the contexts get the cipher now.
  const uint8_t* k = key.data();
  if (kind == AeadKind::XChaCha20Poly1305) {
    std::memcpy(st->key.data(), key.data(), 32);
    k = nullptr;
  }
  if (EVP_EncryptInit_ex(st->enc, cipher, nullptr, k, nullptr) != 1 ||
      EVP_DecryptInit_ex(st->dec, cipher, nullptr, k, nullptr) != 1) {
    return Error("aead: cannot set up " + std::string(aeadName(kind)));
  }
  return Aead(kind, std::move(st));
}

Result<size_t> Aead::seal(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                          std::span<const uint8_t> plaintext, std::span<uint8_t> out) {
  if (nonce.size() != nonceSize()) return sizeError("nonce", nonce.size(), nonceSize());
  if (plaintext.size() > size_t(INT_MAX) - kAeadTagSize || aad.size() > size_t(INT_MAX)) {
    return Error("aead: record too large");
  }
  const size_t n = plaintext.size();
  if (out.size() < n + kAeadTagSize) return sizeError("output", out.size(), n + kAeadTagSize);
  if (badOverlap(plaintext.data(), n, out.data(), n + kAeadTagSize)) {
    return Error("aead: output overlaps the input at another offset");
  }
  EVP_CIPHER_CTX* ctx = st_->enc;
  int len = 0;
  if (!st_->start(kind_, ctx, nonce, 1) ||
      (!aad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), int(aad.size())) != 1) ||
      (n != 0 && EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(), int(n)) != 1) ||
      EVP_EncryptFinal_ex(ctx, out.data() + n, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, int(kAeadTagSize), out.data() + n) != 1) {
    return Error("aead: sealing failed");
  }
  return n + kAeadTagSize;
}

Result<size_t> Aead::open(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                          std::span<const uint8_t> sealed, std::span<uint8_t> out) {
  if (nonce.size() != nonceSize()) return sizeError("nonce", nonce.size(), nonceSize());
  if (sealed.size() < kAeadTagSize) return Error("aead: sealed data shorter than its tag");
  if (sealed.size() > size_t(INT_MAX) || aad.size() > size_t(INT_MAX)) {
    return Error("aead: record too large");
  }
  const size_t n = sealed.size() - kAeadTagSize;
  if (out.size() < n) return sizeError("output", out.size(), n);
  if (badOverlap(sealed.data(), sealed.size(), out.data(), n)) {
    return Error("aead: output overlaps the input at another offset");
  }
  std::array<uint8_t, kAeadTagSize> tag;
  std::memcpy(tag.data(), sealed.data() + n, kAeadTagSize);
  EVP_CIPHER_CTX* ctx = st_->dec;
  int len = 0;
  if (!st_->start(kind_, ctx, nonce, 0) ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, int(kAeadTagSize), tag.data()) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), int(aad.size())) != 1) ||
      (n != 0 && EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), int(n)) != 1)) {
    OPENSSL_cleanse(out.data(), n);
    return Error("aead: opening failed");
  }
  if (EVP_DecryptFinal_ex(ctx, out.data() + n, &len) != 1) {
    OPENSSL_cleanse(out.data(), n);
    return Error("aead: message authentication failed");
  }
  return n;
}

}  // namespace vantik::crypto
