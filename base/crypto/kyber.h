// Kyber768 as the round-3 submission defines it (the KEM of the
// X25519Kyber768Draft00 TLS group), beside ML-KEM-768 on the same lattice
// code. It differs from ML-KEM in: (rho, sigma) = G(d) without k; the
// encapsulation randomness is hashed, m = H(m0); and both sides derive the
// shared secret as SHAKE256(K' || H(c)), with z in place of K' on implicit
// rejection. There is no key check.
//
// Threads: all functions may be called from any thread.
// Errors: keys or ciphertexts of the wrong length and a failing random
// generator.
#pragma once

#include "base/crypto/mlkem.h"

namespace vantik::crypto::kyber768 {

using mlkem768::Ciphertext;
using mlkem768::DecapsKey;
using mlkem768::EncapsKey;
using mlkem768::Seed;
using mlkem768::SharedSecret;

void keyGen(Seed d, Seed z, EncapsKey& pk, DecapsKey& sk);
Result<void> generateKey(EncapsKey& pk, DecapsKey& sk);

// Encapsulation with the 32 random bytes m0 (hashed before use).
Result<void> encaps(std::span<const uint8_t> pk, Seed m0, Ciphertext& ct, SharedSecret& ss);
Result<void> encapsulate(std::span<const uint8_t> pk, Ciphertext& ct, SharedSecret& ss);

Result<void> decaps(std::span<const uint8_t> sk, std::span<const uint8_t> ct, SharedSecret& ss);

}  // namespace vantik::crypto::kyber768
