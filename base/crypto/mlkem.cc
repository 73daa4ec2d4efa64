#include "base/crypto/mlkem.h"

#include <openssl/crypto.h>

#include <cstring>

#include "base/crypto/kdf.h"
#include "base/crypto/kpke.h"

namespace vantik::crypto::mlkem768 {
namespace {

using kpke::Hash;

// The decapsulation key: dkPKE || ek || H(ek) || z.
constexpr size_t kEkAt = kpke::kDecryptKeySize;
constexpr size_t kHashAt = kEkAt + kEncapsKeySize;
constexpr size_t kZAt = kHashAt + 32;
static_assert(kZAt + 32 == kDecapsKeySize);

}  // namespace

void keyGen(Seed d, Seed z, EncapsKey& ek, DecapsKey& dk) {
  uint8_t seed[33];
  std::memcpy(seed, d.data(), 32);
  seed[32] = 3;  // k
  kpke::keyGen(seed, ek, std::span(dk).first<kpke::kDecryptKeySize>());
  OPENSSL_cleanse(seed, sizeof seed);
  std::memcpy(dk.data() + kEkAt, ek.data(), kEncapsKeySize);
  kpke::digest(Hash::Sha3_256, {ek}, std::span(dk).subspan(kHashAt, 32));
  std::memcpy(dk.data() + kZAt, z.data(), 32);
}

Result<void> generateKey(EncapsKey& ek, DecapsKey& dk) {
  std::array<uint8_t, 64> dz;
  if (auto r = randomBytes(dz); !r) return r;
  keyGen(std::span(dz).first<32>(), std::span(dz).last<32>(), ek, dk);
  OPENSSL_cleanse(dz.data(), dz.size());
  return success();
}

Result<void> encaps(std::span<const uint8_t> ek, Seed m, Ciphertext& ct, SharedSecret& ss) {
  if (ek.size() != kEncapsKeySize) return Error("ML-KEM: encapsulation key of the wrong size");
  std::span<const uint8_t, kEncapsKeySize> key(ek.data(), kEncapsKeySize);
  if (!kpke::encryptKeyValid(key)) return Error("ML-KEM: encapsulation key not reduced modulo q");
  // (K, r) = G(m || H(ek))
  std::array<uint8_t, 32> h;
  std::array<uint8_t, 64> kr;
  kpke::digest(Hash::Sha3_256, {ek}, h);
  kpke::digest(Hash::Sha3_512, {m, h}, kr);
  kpke::encrypt(key, m, std::span(kr).last<32>(), ct);
  std::memcpy(ss.data(), kr.data(), 32);
  OPENSSL_cleanse(kr.data(), kr.size());
  return success();
}

Result<void> encapsulate(std::span<const uint8_t> ek, Ciphertext& ct, SharedSecret& ss) {
  std::array<uint8_t, 32> m;
  if (auto r = randomBytes(m); !r) return r;
  auto r = encaps(ek, m, ct, ss);
  OPENSSL_cleanse(m.data(), m.size());
  return r;
}

Result<void> decaps(std::span<const uint8_t> dk, std::span<const uint8_t> ct, SharedSecret& ss) {
  if (ct.size() != kCiphertextSize) return Error("ML-KEM: ciphertext of the wrong size");
  if (dk.size() != kDecapsKeySize) return Error("ML-KEM: decapsulation key of the wrong size");
  std::array<uint8_t, 32> h;
  kpke::digest(Hash::Sha3_256, {dk.subspan(kEkAt, kEncapsKeySize)}, h);
  if (kpke::equalMask(h, dk.subspan(kHashAt, 32)) == 0) {
    return Error("ML-KEM: decapsulation key fails its hash check");
  }
  std::span<const uint8_t, kCiphertextSize> c(ct.data(), kCiphertextSize);
  std::array<uint8_t, 32> m;
  kpke::decrypt(dk.first<kpke::kDecryptKeySize>(), c, m);
  // (K', r') = G(m' || h); the rejection key is J(z || c).
  std::array<uint8_t, 64> kr;
  kpke::digest(Hash::Sha3_512, {m, dk.subspan(kHashAt, 32)}, kr);
  std::array<uint8_t, 32> rejected;
  kpke::digest(Hash::Shake256, {dk.subspan(kZAt, 32), ct}, rejected);
  Ciphertext again;
  kpke::encrypt(dk.subspan<kEkAt, kEncapsKeySize>(), m, std::span(kr).last<32>(), again);
  uint8_t same = kpke::equalMask(ct, again);
  kpke::select(same, rejected, std::span(kr).first<32>(), ss);
  OPENSSL_cleanse(m.data(), m.size());
  OPENSSL_cleanse(kr.data(), kr.size());
  OPENSSL_cleanse(rejected.data(), rejected.size());
  return success();
}

}  // namespace vantik::crypto::mlkem768
