// ML-KEM-768 (FIPS 203): key generation from the seeds d and z,
// encapsulation with a message m, decapsulation with implicit rejection; and
// the same with fresh random seeds. SHA3 and SHAKE come from OpenSSL; the
// lattice arithmetic is ours and constant-time wherever secrets are involved
// (no branch and no table index depends on a secret).
//
// Threads: all functions may be called from any thread.
// Errors: an encapsulation key that fails the modulus check, keys or
// ciphertexts of the wrong length, a decapsulation key that fails its hash
// check, and a failing random generator are errors. A ciphertext that merely
// does not decrypt is not an error: decapsulation then returns the implicit
// rejection secret, as the standard requires.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace vantik::crypto::mlkem768 {

inline constexpr size_t kEncapsKeySize = 1184;
inline constexpr size_t kDecapsKeySize = 2400;
inline constexpr size_t kCiphertextSize = 1088;
inline constexpr size_t kSharedSecretSize = 32;
inline constexpr size_t kSeedSize = 32;

using EncapsKey = std::array<uint8_t, kEncapsKeySize>;
using DecapsKey = std::array<uint8_t, kDecapsKeySize>;
using Ciphertext = std::array<uint8_t, kCiphertextSize>;
using SharedSecret = std::array<uint8_t, kSharedSecretSize>;
using Seed = std::span<const uint8_t, kSeedSize>;

// ML-KEM.KeyGen_internal(d, z). dk is secret.
void keyGen(Seed d, Seed z, EncapsKey& ek, DecapsKey& dk);
// ML-KEM.KeyGen with seeds from the system's random generator.
Result<void> generateKey(EncapsKey& ek, DecapsKey& dk);

// ML-KEM.Encaps_internal(ek, m) after the encapsulation key check.
Result<void> encaps(std::span<const uint8_t> ek, Seed m, Ciphertext& ct, SharedSecret& ss);
// ML-KEM.Encaps with a random m.
Result<void> encapsulate(std::span<const uint8_t> ek, Ciphertext& ct, SharedSecret& ss);

// ML-KEM.Decaps after the decapsulation key and ciphertext checks.
Result<void> decaps(std::span<const uint8_t> dk, std::span<const uint8_t> ct, SharedSecret& ss);

}  // namespace vantik::crypto::mlkem768
