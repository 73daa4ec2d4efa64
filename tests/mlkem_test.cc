// ML-KEM-768 against published vectors: the accumulated vectors of the C2SP
// collection (10 000 key generations, encapsulations and decapsulations, with
// random ciphertexts for implicit rejection, hashed into one value) and the
// single fully spelt-out example of its intermediate values; plus the input
// checks.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/crypto/kpke.h"
#include "base/crypto/kyber.h"
#include "base/crypto/mlkem.h"

extern const char mlkem768_intermediate_data[];
extern const char mlkem768_unlucky_data[];
extern const char mlkem768_strcmp_data[];

namespace vantik::crypto {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes hex(std::string_view s) {
  Bytes out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(uint8_t(nib(s[i]) << 4 | nib(s[i + 1])));
  return out;
}

// "name = hex" lines; lines starting with # are comments.
std::map<std::string, Bytes> parseVector(const char* text) {
  std::map<std::string, Bytes> v;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find(" = ");
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    v[line.substr(0, eq)] = hex(line.substr(eq + 3));
  }
  return v;
}

Bytes sha3(std::span<const uint8_t> data) {
  Bytes out(32);
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha3_256(), nullptr);
  return out;
}

// J(z || c) = SHAKE256(z || c, 32), computed here apart from the code under
// test.
Bytes rejectionSecret(std::span<const uint8_t> z, std::span<const uint8_t> c) {
  Bytes out(32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_shake256(), nullptr);
  EVP_DigestUpdate(ctx, z.data(), z.size());
  EVP_DigestUpdate(ctx, c.data(), c.size());
  EVP_DigestFinalXOF(ctx, out.data(), out.size());
  EVP_MD_CTX_free(ctx);
  return out;
}

Bytes bytes(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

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

// Key generation, encapsulation and decapsulation of published examples: the
// intermediate-values example, and the "unlucky" one whose matrix sampling
// reads far more SHAKE128 output than usual.
TEST(MlKem768, KnownAnswers) {
  struct Example {
    const char* name;
    const char* text;
    bool draftKeyGen;  // (rho, sigma) = G(d) rather than G(d || k)
  };
  for (const Example& e : {Example{"intermediate", mlkem768_intermediate_data, true},
                           Example{"unlucky", mlkem768_unlucky_data, false}}) {
    SCOPED_TRACE(e.name);
    auto v = parseVector(e.text);
    ASSERT_EQ(v["d"].size(), 32u);
    ASSERT_EQ(v["c"].size(), mlkem768::kCiphertextSize);
    mlkem768::EncapsKey ek;
    mlkem768::DecapsKey dk;
    if (e.draftKeyGen) {
      // dk = dkPKE || ek || H(ek) || z around the draft's K-PKE key pair.
      kpke::keyGen(v["d"], ek, std::span(dk).first<kpke::kDecryptKeySize>());
      Bytes h = sha3(ek);
      std::copy(ek.begin(), ek.end(), dk.begin() + 1152);
      std::copy(h.begin(), h.end(), dk.begin() + 2336);
      std::copy(v["z"].begin(), v["z"].end(), dk.begin() + 2368);
    } else {
      mlkem768::keyGen(std::span<const uint8_t, 32>(v["d"].data(), 32),
                       std::span<const uint8_t, 32>(v["z"].data(), 32), ek, dk);
    }
    if (v.count("ek") != 0) {
      EXPECT_EQ(bytes(ek), v["ek"]);
    }
    if (v.count("dk") != 0) {
      EXPECT_EQ(bytes(dk), v["dk"]);
    }
    if (v.count("H(ek)") != 0) {
      EXPECT_EQ(sha3(ek), v["H(ek)"]);
    }
    if (v.count("rho") != 0) {
      EXPECT_EQ(bytes(std::span(ek).last(32)), v["rho"]);
    }

    mlkem768::Ciphertext ct;
    mlkem768::SharedSecret k, k2;
    ASSERT_TRUE(mlkem768::encaps(ek, std::span<const uint8_t, 32>(v["m"].data(), 32), ct, k).ok());
    EXPECT_EQ(bytes(ct), v["c"]);
    EXPECT_EQ(bytes(k), v["K"]);
    ASSERT_TRUE(mlkem768::decaps(dk, ct, k2).ok());
    EXPECT_EQ(k2, k);

    // Implicit rejection: a ciphertext with one bit changed anywhere gives
    // J(z || c'), not the real secret, and no error.
    if (v.count("KBar") != 0) {
      EXPECT_EQ(rejectionSecret(v["z"], ct), v["KBar"]);
    }
    for (size_t at : {size_t(0), size_t(500), ct.size() - 1}) {
      Bytes bad = bytes(ct);
      bad[at] ^= 0x04;
      ASSERT_TRUE(mlkem768::decaps(dk, bad, k2).ok());
      EXPECT_EQ(bytes(k2), rejectionSecret(v["z"], bad)) << at;
    }
  }
}

// A ciphertext that begins with a zero byte must be compared in full (a
// comparison that stops at the first zero byte would accept it).
TEST(MlKem768, RejectsCiphertextThatFoolsStrcmp) {
  auto v = parseVector(mlkem768_strcmp_data);
  ASSERT_EQ(v["c"][0], 0);
  mlkem768::SharedSecret k;
  ASSERT_TRUE(mlkem768::decaps(v["dk"], v["c"], k).ok());
  EXPECT_EQ(bytes(k), v["K"]);
}

TEST(MlKem768, RefusesMalformedInputs) {
  mlkem768::EncapsKey ek;
  mlkem768::DecapsKey dk;
  ASSERT_TRUE(mlkem768::generateKey(ek, dk).ok());
  mlkem768::Ciphertext ct;
  mlkem768::SharedSecret k;
  EXPECT_FALSE(mlkem768::encapsulate(std::span(ek).first(1183), ct, k).ok());
  // A coefficient of q (0xd01) at the first and at the last position of the
  // encoded vector fails the modulus check; q - 1 passes.
  for (size_t at : {size_t(0), size_t(1149)}) {
    mlkem768::EncapsKey bad = ek;
    bad[at] = 0x01;
    bad[at + 1] = uint8_t((bad[at + 1] & 0xf0) | 0x0d);
    EXPECT_FALSE(mlkem768::encapsulate(bad, ct, k).ok()) << at;
    bad[at] = 0x00;
    EXPECT_TRUE(mlkem768::encapsulate(bad, ct, k).ok()) << at;
  }
  {
    mlkem768::EncapsKey bad = ek;
    bad[1151] = 0xd0;  // high coefficient of the last pair: 0xd00 < q, then q
    bad[1150] = uint8_t((bad[1150] & 0x0f) | 0x10);
    EXPECT_FALSE(mlkem768::encapsulate(bad, ct, k).ok());
  }
  ASSERT_TRUE(mlkem768::encapsulate(ek, ct, k).ok());
  mlkem768::SharedSecret got;
  EXPECT_FALSE(mlkem768::decaps(dk, std::span(ct).first(1087), got).ok());
  EXPECT_FALSE(mlkem768::decaps(std::span(dk).first(2399), ct, got).ok());
  mlkem768::DecapsKey tampered = dk;
  tampered[1152 + 10] ^= 1;  // the embedded encapsulation key no longer matches its hash
  EXPECT_FALSE(mlkem768::decaps(tampered, ct, got).ok());
  ASSERT_TRUE(mlkem768::decaps(dk, ct, got).ok());
  EXPECT_EQ(got, k);
}

// Round-3 Kyber768 generates its keys as the draft standard did, (rho, sigma)
// = G(d): the intermediate-values example pins its public key.
TEST(Kyber768, KeyGenMatchesTheDraftExample) {
  auto v = parseVector(mlkem768_intermediate_data);
  kyber768::EncapsKey pk;
  kyber768::DecapsKey sk;
  kyber768::keyGen(std::span<const uint8_t, 32>(v["d"].data(), 32),
                   std::span<const uint8_t, 32>(v["z"].data(), 32), pk, sk);
  EXPECT_EQ(sha3(pk), v["H(ek)"]);
  EXPECT_EQ(bytes(std::span(pk).last(32)), v["rho"]);
  EXPECT_EQ(bytes(std::span(sk).subspan(2336, 32)), v["H(ek)"]);
  EXPECT_EQ(bytes(std::span(sk).last(32)), v["z"]);
  // Both sides agree, and a changed ciphertext gives another secret.
  kyber768::Ciphertext ct;
  kyber768::SharedSecret k1, k2;
  ASSERT_TRUE(kyber768::encapsulate(pk, ct, k1).ok());
  ASSERT_TRUE(kyber768::decaps(sk, ct, k2).ok());
  EXPECT_EQ(k1, k2);
  ct[7] ^= 1;
  ASSERT_TRUE(kyber768::decaps(sk, ct, k2).ok());
  EXPECT_NE(k1, k2);
  EXPECT_FALSE(kyber768::decaps(sk, std::span(ct).first(1000), k2).ok());
  EXPECT_FALSE(kyber768::encapsulate(std::span(pk).first(1000), ct, k1).ok());
}

TEST(MlKem768, FreshKeysDiffer) {
  mlkem768::EncapsKey ek1, ek2;
  mlkem768::DecapsKey dk1, dk2;
  ASSERT_TRUE(mlkem768::generateKey(ek1, dk1).ok());
  ASSERT_TRUE(mlkem768::generateKey(ek2, dk2).ok());
  EXPECT_NE(ek1, ek2);
  mlkem768::Ciphertext c1, c2;
  mlkem768::SharedSecret k1, k2;
  ASSERT_TRUE(mlkem768::encapsulate(ek1, c1, k1).ok());
  ASSERT_TRUE(mlkem768::encapsulate(ek1, c2, k2).ok());
  EXPECT_NE(c1, c2);
  EXPECT_NE(k1, k2);
}

}  // namespace
}  // namespace vantik::crypto
