// The public-key encryption scheme under ML-KEM-768 and Kyber768 (K-PKE of
// FIPS 203, k = 3, eta1 = eta2 = 2, du = 10, dv = 4), and the SHA3/SHAKE
// functions both use. Internal to the crypto module.
//
// Threads: all functions may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace vantik::crypto::kpke {

inline constexpr size_t kEncryptKeySize = 1184;  // ByteEncode12(t) || rho
inline constexpr size_t kDecryptKeySize = 1152;  // ByteEncode12(s)
inline constexpr size_t kCiphertextSize = 1088;  // du = 10, dv = 4

enum class Hash { Sha3_256, Sha3_512, Shake128, Shake256 };

// The hash of the concatenated pieces; out.size() bytes (the digest size for
// SHA3, any length for SHAKE).
void digest(Hash hash, std::initializer_list<std::span<const uint8_t>> pieces,
            std::span<uint8_t> out);

// K-PKE.KeyGen: (rho, sigma) = SHA3-512(seed), where the seed is d || k for
// ML-KEM and d alone for Kyber round 3.
void keyGen(std::span<const uint8_t> seed, std::span<uint8_t, kEncryptKeySize> ek,
            std::span<uint8_t, kDecryptKeySize> dk);

// K-PKE.Encrypt of the 32-byte message m with the 32-byte randomness r. The
// key is decoded modulo q (callers check it first where the scheme asks).
void encrypt(std::span<const uint8_t, kEncryptKeySize> ek, std::span<const uint8_t, 32> m,
             std::span<const uint8_t, 32> r, std::span<uint8_t, kCiphertextSize> ct);

// K-PKE.Decrypt.
void decrypt(std::span<const uint8_t, kDecryptKeySize> dk,
             std::span<const uint8_t, kCiphertextSize> ct, std::span<uint8_t, 32> m);

// The modulus check: every 12-bit coefficient of the key is below q.
bool encryptKeyValid(std::span<const uint8_t, kEncryptKeySize> ek);

// 0xff when a and b are equal, else 0, in time independent of their content.
uint8_t equalMask(std::span<const uint8_t> a, std::span<const uint8_t> b);

// out = mask ? b : a, byte by byte, without a branch (mask is 0 or 0xff).
void select(uint8_t mask, std::span<const uint8_t> a, std::span<const uint8_t> b,
            std::span<uint8_t> out);

}  // namespace vantik::crypto::kpke
