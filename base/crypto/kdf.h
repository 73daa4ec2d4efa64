// Hashes, HMAC and key derivation: HKDF (RFC 5869), the EVP_BytesToKey
// password-to-key derivation with MD5 that Shadowsocks' AEAD methods use,
// SHA-256 in one call, secure random bytes and a constant-time comparison.
//
// Threads: every function may be called from any thread.
// Errors: a wrong output size or an unavailable algorithm is an error value;
// nothing throws. Outputs are written to caller-owned spans.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"

namespace vantik::crypto {

enum class HashKind { Sha1, Sha256, Sha384, Sha512 };

// The digest length of a hash in bytes (20, 32, 48, 64).
size_t hashSize(HashKind kind);

// SHA-256 of data.
std::array<uint8_t, 32> sha256(std::span<const uint8_t> data);

// HMAC (RFC 2104) of data under key; out must be hashSize(kind) bytes long.
Result<void> hmac(HashKind kind, std::span<const uint8_t> key, std::span<const uint8_t> data,
                  std::span<uint8_t> out);

// HKDF-Extract: prk = HMAC(salt, ikm); prk must be hashSize(kind) bytes long.
// An empty salt stands for hashSize(kind) zero bytes.
Result<void> hkdfExtract(HashKind kind, std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
                         std::span<uint8_t> prk);

// HKDF-Expand: fills okm (at most 255 * hashSize(kind) bytes) from prk and info.
Result<void> hkdfExpand(HashKind kind, std::span<const uint8_t> prk, std::span<const uint8_t> info,
                        std::span<uint8_t> okm);

// HKDF-Extract then HKDF-Expand.
Result<void> hkdf(HashKind kind, std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
                  std::span<const uint8_t> info, std::span<uint8_t> okm);

// OpenSSL's EVP_BytesToKey with MD5, no salt and one iteration: D1 =
// MD5(password), Dn = MD5(Dn-1 || password), concatenated and cut to
// key.size() bytes. Any password is accepted (the empty one too).
void evpBytesToKey(std::string_view password, std::span<uint8_t> key);

// Fills out with bytes from the system's cryptographic random generator.
Result<void> randomBytes(std::span<uint8_t> out);

// True when a and b have the same length and content; the time taken depends
// on the lengths only.
bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

// Bytes of a text, for the info and label arguments above.
inline std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace vantik::crypto
