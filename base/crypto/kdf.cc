#include "base/crypto/kdf.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>
#include <string>

namespace vantik::crypto {
namespace {

const EVP_MD* mdOf(HashKind kind) {
  switch (kind) {
    case HashKind::Sha1:
      return EVP_sha1();
    case HashKind::Sha256:
      return EVP_sha256();
    case HashKind::Sha384:
      return EVP_sha384();
    case HashKind::Sha512:
      return EVP_sha512();
  }
  return nullptr;
}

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

EVP_KDF* hkdfKdf() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

// One HKDF step through OpenSSL's KDF in the given mode.
Result<void> runHkdf(HashKind kind, int mode, std::span<const uint8_t> salt,
                     std::span<const uint8_t> key, std::span<const uint8_t> info,
                     std::span<uint8_t> out) {
  EVP_KDF* kdf = hkdfKdf();
  if (kdf == nullptr) return Error("hkdf: not available");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  if (ctx == nullptr) return Error("hkdf: out of memory");
  // OpenSSL refuses empty octet strings through some paths; a dummy non-null
  // pointer with length 0 is accepted.
  static const uint8_t empty = 0;
  auto ptr = [](std::span<const uint8_t> s) {
    return const_cast<uint8_t*>(s.empty() ? &empty : s.data());
  };
  OSSL_PARAM params[6];
  OSSL_PARAM* p = params;
  *p++ =
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(mdName(kind)), 0);
  *p++ = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ptr(key), key.size());
  if (mode != EVP_KDF_HKDF_MODE_EXPAND_ONLY && !salt.empty()) {
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ptr(salt), salt.size());
  }
  if (mode != EVP_KDF_HKDF_MODE_EXTRACT_ONLY && !info.empty()) {
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ptr(info), info.size());
  }
  *p = OSSL_PARAM_construct_end();
  int rc = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (rc != 1) return Error("hkdf: derivation failed");
  return success();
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
  if (key.size() > size_t(INT_MAX)) return Error("hmac: key too long");
  static const uint8_t empty = 0;
  unsigned int len = 0;
  if (HMAC(mdOf(kind), key.empty() ? &empty : key.data(), int(key.size()), data.data(), data.size(),
           out.data(), &len) == nullptr) {
    return Error("hmac: failed");
  }
  return success();
}

Result<void> hkdfExtract(HashKind kind, std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
                         std::span<uint8_t> prk) {
  if (prk.size() != hashSize(kind)) return Error("hkdf: pseudorandom key of the wrong size");
  return runHkdf(kind, EVP_KDF_HKDF_MODE_EXTRACT_ONLY, salt, ikm, {}, prk);
}

Result<void> hkdfExpand(HashKind kind, std::span<const uint8_t> prk, std::span<const uint8_t> info,
                        std::span<uint8_t> okm) {
  if (okm.size() > 255 * hashSize(kind)) return Error("hkdf: output too long");
  if (okm.empty()) return success();
  return runHkdf(kind, EVP_KDF_HKDF_MODE_EXPAND_ONLY, {}, prk, info, okm);
}

Result<void> hkdf(HashKind kind, std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
                  std::span<const uint8_t> info, std::span<uint8_t> okm) {
  if (okm.size() > 255 * hashSize(kind)) return Error("hkdf: output too long");
  if (okm.empty()) return success();
  return runHkdf(kind, EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, salt, ikm, info, okm);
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
