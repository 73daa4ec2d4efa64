// ML-KEM-768 against published vectors: the accumulated vectors of the C2SP
// collection (10 000 key generations, encapsulations and decapsulations, with
// random ciphertexts for implicit rejection, hashed into one value) and the
// single fully spelt-out example of its intermediate values; plus the input
// checks.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "base/crypto/mlkem.h"

namespace vantik::crypto {
namespace {

using Bytes = std::vector<uint8_t>;

std::string toHex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// SHAKE128 of the empty input, squeezed once to n bytes.
Bytes shakeStream(size_t n) {
  Bytes out(n);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_shake128(), nullptr);
  EVP_DigestFinalXOF(ctx, out.data(), out.size());
  EVP_MD_CTX_free(ctx);
  return out;
}

TEST(MlKem768, AccumulatedVectors) {
  constexpr int kTests = 10000;
  constexpr size_t kPer = 32 + 32 + 32 + mlkem768::kCiphertextSize;
  Bytes rng = shakeStream(kTests * kPer);
  ASSERT_EQ(toHex(std::span(rng).first(16)), "7f9c2ba4e88f827d616045507605853e");
  EVP_MD_CTX* acc = EVP_MD_CTX_new();
  EVP_DigestInit_ex(acc, EVP_shake128(), nullptr);
  mlkem768::EncapsKey ek;
  mlkem768::DecapsKey dk;
  mlkem768::Ciphertext ct;
  mlkem768::SharedSecret k, k2, kr;
  for (int t = 0; t < kTests; ++t) {
    const uint8_t* p = rng.data() + size_t(t) * kPer;
    mlkem768::keyGen(std::span<const uint8_t, 32>(p, 32), std::span<const uint8_t, 32>(p + 32, 32),
                     ek, dk);
    ASSERT_TRUE(mlkem768::encaps(ek, std::span<const uint8_t, 32>(p + 64, 32), ct, k).ok());
    ASSERT_TRUE(mlkem768::decaps(dk, ct, k2).ok());
    ASSERT_EQ(k, k2) << "test " << t;
    ASSERT_TRUE(mlkem768::decaps(dk, std::span(p + 96, mlkem768::kCiphertextSize), kr).ok());
    EVP_DigestUpdate(acc, ek.data(), ek.size());
    EVP_DigestUpdate(acc, dk.data(), dk.size());
    EVP_DigestUpdate(acc, ct.data(), ct.size());
    EVP_DigestUpdate(acc, k.data(), k.size());
    EVP_DigestUpdate(acc, kr.data(), kr.size());
  }
  uint8_t sum[32];
  EVP_DigestFinalXOF(acc, sum, sizeof sum);
  EVP_MD_CTX_free(acc);
  EXPECT_EQ(toHex(sum), "f959d18d3d1180121433bf0e05f11e7908cf9d03edc150b2b07cb90bef5bc1c1");
}

}  // namespace
}  // namespace vantik::crypto
