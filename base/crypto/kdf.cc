#include "base/crypto/kdf.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace vantik::crypto {
namespace {

// Zero bytes, as long as the longest hash: the empty HMAC key and HKDF salt.
const uint8_t kZeros[64] = {};

const char* mdName(HashKind kind) {
  switch (kind) {
    case HashKind::Sha1:
      return "SHA1";
    case HashKind::Sha256:
      return "SHA256";
    case HashKind::Sha384:
      return "SHA384";
    case HashKind::Sha512:
      return "SHA512";
  }
  return "";
}

// An HMAC context per thread and hash, its MAC and digest fetched once: each
// use only keys it (OpenSSL's one-shot HMAC and HKDF fetch both on every
// call, which costs more than the hashing of a key derivation). After each
// use the context is keyed with zeros, so no key's state stays in it.
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

EVP_MAC_CTX* macCtx(HashKind kind) {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  thread_local std::array<std::unique_ptr<EVP_MAC_CTX, MacCtxFree>, 4> ctxs;
  auto& c = ctxs.at(static_cast<size_t>(kind));
  if (c == nullptr && mac != nullptr) {
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> made(EVP_MAC_CTX_new(mac));
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(mdName(kind)), 0),
        OSSL_PARAM_construct_end()};
    if (made != nullptr && EVP_MAC_CTX_set_params(made.get(), params) == 1) c = std::move(made);
  }
  return c.get();
}

// HMAC(key, the parts one after the other) into out (hashSize(kind) bytes).
Result<void> hmacOf(HashKind kind, std::span<const uint8_t> key,
                    std::initializer_list<std::span<const uint8_t>> parts, std::span<uint8_t> out) {
  EVP_MAC_CTX* ctx = macCtx(kind);
  if (ctx == nullptr) return Error("hmac: not available");
  // A key of length 0 still needs a pointer that is not null.
  bool ok = EVP_MAC_init(ctx, key.empty() ? kZeros : key.data(), key.size(), nullptr) == 1;
  for (std::span<const uint8_t> part : parts) {
    ok = ok && (part.empty() || EVP_MAC_update(ctx, part.data(), part.size()) == 1);
  }
  size_t len = 0;
  ok = ok && EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == out.size();
  EVP_MAC_init(ctx, kZeros, sizeof kZeros, nullptr);
  if (!ok) return Error("hmac: failed");
  return success();
}

bool overlap(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.empty() || b.empty()) return false;
  const auto before = std::less<const uint8_t*>();
  return before(a.data(), b.data() + b.size()) && before(b.data(), a.data() + a.size());
}

// RFC 5869 section 2.3: T(i) = HMAC(prk, T(i-1) | info | i), okm the first
// okm.size() bytes of T(1) | T(2) | ... okm may overlap prk or info.
Result<void> expand(HashKind kind, std::span<const uint8_t> prk, std::span<const uint8_t> info,
                    std::span<uint8_t> okm) {
  if (overlap(okm, prk) || overlap(okm, info)) {
    std::vector<uint8_t> apart(okm.size());
    Result<void> r = expand(kind, prk, info, apart);
    if (r.ok()) std::memcpy(okm.data(), apart.data(), okm.size());
    OPENSSL_cleanse(apart.data(), apart.size());
    return r;
  }
  const size_t n = hashSize(kind);
  uint8_t t[64];
  size_t tLen = 0;
  Result<void> r = success();
  for (size_t done = 0, i = 1; done < okm.size() && r.ok(); done += n, i++) {
    const uint8_t counter = static_cast<uint8_t>(i);
    r = hmacOf(kind, prk, {std::span<const uint8_t>(t, tLen), info, {&counter, 1}},
               std::span(t, n));
    tLen = n;
    if (r.ok()) std::memcpy(okm.data() + done, t, std::min(n, okm.size() - done));
  }
  OPENSSL_cleanse(t, sizeof t);
  return r;
}

// RFC 5869 section 2.2; an empty salt stands for hashSize(kind) zeros.
Result<void> extract(HashKind kind, std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
                     std::span<uint8_t> prk) {
  if (salt.empty()) salt = std::span(kZeros, hashSize(kind));
  return hmacOf(kind, salt, {ikm}, prk);
}

}  // namespace

size_t hashSize(HashKind kind) {
  switch (kind) {
    case HashKind::Sha1:
      return 20;
    case HashKind::Sha256:
      return 32;
    case HashKind::Sha384:
      return 48;
    case HashKind::Sha512:
      return 64;
  }
  return 0;
}

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

Result<void> hmac(HashKind kind, std::span<const uint8_t> key, std::span<const uint8_t> data,
                  std::span<uint8_t> out) {
  if (out.size() != hashSize(kind)) return Error("hmac: output of the wrong size");
  return hmacOf(kind, key, {data}, out);
}

Result<void> hkdfExtract(HashKind kind, std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
                         std::span<uint8_t> prk) {
  if (prk.size() != hashSize(kind)) return Error("hkdf: pseudorandom key of the wrong size");
  return extract(kind, salt, ikm, prk);
}

Result<void> hkdfExpand(HashKind kind, std::span<const uint8_t> prk, std::span<const uint8_t> info,
                        std::span<uint8_t> okm) {
  if (okm.size() > 255 * hashSize(kind)) return Error("hkdf: output too long");
  if (okm.empty()) return success();
  return expand(kind, prk, info, okm);
}

Result<void> hkdf(HashKind kind, std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
                  std::span<const uint8_t> info, std::span<uint8_t> okm) {
  if (okm.size() > 255 * hashSize(kind)) return Error("hkdf: output too long");
  if (okm.empty()) return success();
  uint8_t prk[64];
  const std::span<uint8_t> p(prk, hashSize(kind));
  Result<void> r = extract(kind, salt, ikm, p);
  if (r.ok()) r = expand(kind, p, info, okm);
  OPENSSL_cleanse(prk, sizeof prk);
  return r;
}

void evpBytesToKey(std::string_view password, std::span<uint8_t> key) {
  uint8_t d[16];
  size_t done = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  for (bool first = true; done < key.size(); first = false) {
    unsigned int len = 0;
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    if (!first) EVP_DigestUpdate(ctx, d, sizeof d);
    EVP_DigestUpdate(ctx, password.data(), password.size());
    EVP_DigestFinal_ex(ctx, d, &len);
    size_t n = std::min(sizeof d, key.size() - done);
    std::memcpy(key.data() + done, d, n);
    done += n;
  }
  EVP_MD_CTX_free(ctx);
  OPENSSL_cleanse(d, sizeof d);
}

Result<void> randomBytes(std::span<uint8_t> out) {
  while (!out.empty()) {
    size_t n = std::min(out.size(), size_t(1) << 30);
    if (RAND_bytes(out.data(), int(n)) != 1) return Error("random: the generator failed");
    out = out.subspan(n);
  }
  return success();
}

bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vantik::crypto
