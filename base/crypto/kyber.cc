#include "base/crypto/kyber.h"

#include <openssl/crypto.h>

#include <cstring>

#include "base/crypto/kdf.h"
#include "base/crypto/kpke.h"

namespace vantik::crypto::kyber768 {
namespace {

using kpke::Hash;
constexpr size_t kPkAt = kpke::kDecryptKeySize;
constexpr size_t kHashAt = kPkAt + mlkem768::kEncapsKeySize;
constexpr size_t kZAt = kHashAt + 32;

}  // namespace

void keyGen(Seed d, Seed z, EncapsKey& pk, DecapsKey& sk) {
  kpke::keyGen(d, pk, std::span(sk).first<kpke::kDecryptKeySize>());
  std::memcpy(sk.data() + kPkAt, pk.data(), pk.size());
  kpke::digest(Hash::Sha3_256, {pk}, std::span(sk).subspan(kHashAt, 32));
  std::memcpy(sk.data() + kZAt, z.data(), 32);
}

Result<void> generateKey(EncapsKey& pk, DecapsKey& sk) {
  std::array<uint8_t, 64> dz;
  if (auto r = randomBytes(dz); !r) return r;
  keyGen(std::span(dz).first<32>(), std::span(dz).last<32>(), pk, sk);
  OPENSSL_cleanse(dz.data(), dz.size());
  return success();
}

Result<void> encaps(std::span<const uint8_t> pk, Seed m0, Ciphertext& ct, SharedSecret& ss) {
  if (pk.size() != mlkem768::kEncapsKeySize) return Error("Kyber768: public key of the wrong size");
  // m = H(m0); (K', r) = G(m || H(pk)); K = KDF(K' || H(c))
  std::array<uint8_t, 32> m, h, hc;
  std::array<uint8_t, 64> kr;
  kpke::digest(Hash::Sha3_256, {m0}, m);
  kpke::digest(Hash::Sha3_256, {pk}, h);
  kpke::digest(Hash::Sha3_512, {m, h}, kr);
  kpke::encrypt(pk.first<mlkem768::kEncapsKeySize>(), m, std::span(kr).last<32>(), ct);
  kpke::digest(Hash::Sha3_256, {ct}, hc);
  kpke::digest(Hash::Shake256, {std::span(kr).first<32>(), hc}, ss);
  OPENSSL_cleanse(m.data(), m.size());
  OPENSSL_cleanse(kr.data(), kr.size());
  return success();
}

Result<void> encapsulate(std::span<const uint8_t> pk, Ciphertext& ct, SharedSecret& ss) {
  std::array<uint8_t, 32> m0;
  if (auto r = randomBytes(m0); !r) return r;
  auto r = encaps(pk, m0, ct, ss);
  OPENSSL_cleanse(m0.data(), m0.size());
  return r;
}

Result<void> decaps(std::span<const uint8_t> sk, std::span<const uint8_t> ct, SharedSecret& ss) {
  if (ct.size() != mlkem768::kCiphertextSize)
    return Error("Kyber768: ciphertext of the wrong size");
  if (sk.size() != mlkem768::kDecapsKeySize) return Error("Kyber768: secret key of the wrong size");
  std::span<const uint8_t, mlkem768::kCiphertextSize> c(ct.data(), ct.size());
  std::array<uint8_t, 32> m, hc, kSelected;
  std::array<uint8_t, 64> kr;
  kpke::decrypt(sk.first<kpke::kDecryptKeySize>(), c, m);
  kpke::digest(Hash::Sha3_512, {m, sk.subspan(kHashAt, 32)}, kr);
  Ciphertext again;
  kpke::encrypt(sk.subspan<kPkAt, mlkem768::kEncapsKeySize>(), m, std::span(kr).last<32>(), again);
  uint8_t same = kpke::equalMask(ct, again);
  kpke::select(same, sk.subspan(kZAt, 32), std::span(kr).first<32>(), kSelected);
  kpke::digest(Hash::Sha3_256, {ct}, hc);
  kpke::digest(Hash::Shake256, {kSelected, hc}, ss);
  OPENSSL_cleanse(m.data(), m.size());
  OPENSSL_cleanse(kr.data(), kr.size());
  OPENSSL_cleanse(kSelected.data(), kSelected.size());
  return success();
}

}  // namespace vantik::crypto::kyber768
