// Authenticated encryption with associated data (AEAD): AES-GCM,
// ChaCha20-Poly1305 (RFC 8439) and XChaCha20-Poly1305 (24-byte nonces).
//
// An Aead holds one key and a cipher context prepared for it, so that sealing
// or opening one record costs no allocation and no key setup (except for
// XChaCha20-Poly1305, whose subkey depends on the nonce). Create one per key
// and keep it for the life of the session.
//
// Threads: an Aead is not thread-safe; one object must not be used by two
// threads at once (distinct objects are independent).
// Errors: creation fails for a key of the wrong size; seal and open fail for a
// nonce of the wrong size or an output buffer that is too small, and open
// fails when the tag does not authenticate the data (the output is then
// zeroed). Nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"

namespace vantik::crypto {

enum class AeadKind {
  Aes128Gcm,          // key 16, nonce 12
  Aes256Gcm,          // key 32, nonce 12
  ChaCha20Poly1305,   // key 32, nonce 12 (RFC 8439)
  XChaCha20Poly1305,  // key 32, nonce 24
};

inline constexpr size_t kAeadTagSize = 16;

size_t aeadKeySize(AeadKind kind);
size_t aeadNonceSize(AeadKind kind);
std::string_view aeadName(AeadKind kind);

class Aead {
 public:
  // A context for `key`, which must be exactly aeadKeySize(kind) bytes long.
  static Result<Aead> create(AeadKind kind, std::span<const uint8_t> key);

  Aead(Aead&& other) noexcept;
  Aead& operator=(Aead&& other) noexcept;
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;
  ~Aead();

  AeadKind kind() const { return kind_; }
  size_t keySize() const { return aeadKeySize(kind_); }
  size_t nonceSize() const { return aeadNonceSize(kind_); }
  static constexpr size_t tagSize() { return kAeadTagSize; }

  // Encrypts plaintext and writes ciphertext || tag (plaintext.size() + 16
  // bytes) to the front of out; returns the number of bytes written. out may
  // begin at plaintext's first byte (in place); any other overlap is refused.
  Result<size_t> seal(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                      std::span<const uint8_t> plaintext, std::span<uint8_t> out);

  // Checks and decrypts ciphertext || tag and writes the plaintext
  // (sealed.size() - 16 bytes) to the front of out; returns its length. out
  // may begin at sealed's first byte (in place); any other overlap is refused.
  Result<size_t> open(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                      std::span<const uint8_t> sealed, std::span<uint8_t> out);

 private:
  struct State;
  Aead(AeadKind kind, std::unique_ptr<State> state);

  AeadKind kind_;
  std::unique_ptr<State> st_;
};

// HChaCha20 (the XChaCha20 construction): derives a 32-byte subkey from a
// 32-byte key and a 16-byte input.
void hchacha20(std::span<const uint8_t, 32> key, std::span<const uint8_t, 16> input,
               std::span<uint8_t, 32> out);

}  // namespace vantik::crypto
