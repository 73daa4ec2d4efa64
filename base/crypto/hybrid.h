// Hybrid post-quantum key shares for TLS 1.3:
//  - X25519MLKEM768 (group 0x11EC): client share = ML-KEM-768 encapsulation
//    key (1184 bytes) || X25519 public key (32), 1216 bytes; server share =
//    ML-KEM-768 ciphertext (1088) || X25519 public key (32), 1120 bytes;
//    shared secret = ML-KEM secret || X25519 secret, 64 bytes.
//  - X25519Kyber768Draft00 (group 0x6399): the same sizes with X25519 first
//    in the shares and in the secret, and round-3 Kyber768 (kyber.h) in place
//    of ML-KEM.
//
// Ownership: a HybridKeyShare owns its private keys and wipes them when it is
// destroyed. Threads: a HybridKeyShare is immutable after creation and may be
// read from any thread.
// Errors: a share of the wrong length, an encapsulation key that fails the
// ML-KEM key check, an all-zero X25519 secret and a failing random generator
// are errors.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/crypto/kyber.h"
#include "base/crypto/mlkem.h"
#include "base/crypto/x25519.h"
#include "base/error.h"

namespace vantik::crypto {

inline constexpr uint16_t kGroupX25519MlKem768 = 0x11EC;
inline constexpr uint16_t kGroupX25519Kyber768Draft00 = 0x6399;

enum class HybridGroup : uint16_t {
  X25519MlKem768 = kGroupX25519MlKem768,
  X25519Kyber768Draft00 = kGroupX25519Kyber768Draft00,
};
inline constexpr size_t kHybridClientShareSize = 1216;
inline constexpr size_t kHybridServerShareSize = 1120;
inline constexpr size_t kHybridSecretSize = 64;

using HybridSecret = std::array<uint8_t, kHybridSecretSize>;

// The client's side of a hybrid exchange.
class HybridKeyShare {
 public:
  // Fresh keys.
  static Result<HybridKeyShare> generate(HybridGroup group = HybridGroup::X25519MlKem768);
  // Keys from given seeds (the KEM's d and z, the X25519 private key); for
  // tests.
  static Result<HybridKeyShare> fromSeeds(mlkem768::Seed d, mlkem768::Seed z,
                                          std::span<const uint8_t, 32> x25519Private,
                                          HybridGroup group = HybridGroup::X25519MlKem768);

  HybridGroup group() const;

  HybridKeyShare(HybridKeyShare&&) noexcept;
  HybridKeyShare& operator=(HybridKeyShare&&) noexcept;
  ~HybridKeyShare();

  // The key_exchange bytes of the client's KeyShareEntry.
  std::span<const uint8_t, kHybridClientShareSize> share() const;
  // The X25519 half on its own (the REALITY session key is agreed with it).
  std::span<const uint8_t, 32> x25519Private() const;
  std::span<const uint8_t, 32> x25519Public() const;

  // The shared secret from the server's key_exchange bytes.
  Result<HybridSecret> finish(std::span<const uint8_t> serverShare) const;

 private:
  struct Keys;
  explicit HybridKeyShare(std::unique_ptr<Keys> keys);
  std::unique_ptr<Keys> k_;
};

// The server's side: checks the client's share, encapsulates to it with fresh
// randomness, and gives the server's share and the shared secret.
Result<void> hybridServerShare(std::span<const uint8_t> clientShare,
                               std::array<uint8_t, kHybridServerShareSize>& serverShare,
                               HybridSecret& secret,
                               HybridGroup group = HybridGroup::X25519MlKem768);

}  // namespace vantik::crypto
