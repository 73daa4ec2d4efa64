#include "base/crypto/kpke.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <vector>

namespace vantik::crypto::kpke {
namespace {

constexpr int kN = 256;
constexpr uint32_t kQ = 3329;
constexpr int kK = 3;
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr size_t kPolyBytes = 384;  // ByteEncode12 of one polynomial

// Coefficients are kept fully reduced, in [0, q).
using Poly = std::array<uint16_t, kN>;
using PolyVec = std::array<Poly, kK>;

// x - q if x >= q, for x < 2q, without a branch.
inline uint16_t csubq(uint32_t x) {
  int32_t t = int32_t(x) - int32_t(kQ);
  t += (t >> 31) & int32_t(kQ);
  return uint16_t(t);
}

// Barrett reduction of x < 2^24 to [0, q).
constexpr uint64_t kBarrett = (uint64_t(1) << 36) / kQ;
inline uint16_t reduce(uint32_t x) {
  uint32_t quot = uint32_t((uint64_t(x) * kBarrett) >> 36);
  return csubq(x - quot * kQ);
}

inline uint16_t mulq(uint16_t a, uint16_t b) { return reduce(uint32_t(a) * b); }

constexpr uint32_t powq(uint32_t b, uint32_t e) {
  uint32_t r = 1;
  for (; e != 0; e >>= 1, b = b * b % kQ) {
    if ((e & 1) != 0) r = r * b % kQ;
  }
  return r;
}

constexpr uint32_t bitRev7(uint32_t i) {
  uint32_t r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

// zeta^BitRev7(i) and zeta^(2 BitRev7(i) + 1) for the 256th root of unity 17.
constexpr auto kZetas = [] {
  std::array<uint16_t, 128> z{};
  for (uint32_t i = 0; i < 128; ++i) z[i] = uint16_t(powq(17, bitRev7(i)));
  return z;
}();
constexpr auto kGammas = [] {
  std::array<uint16_t, 128> g{};
  for (uint32_t i = 0; i < 128; ++i) g[i] = uint16_t(powq(17, 2 * bitRev7(i) + 1));
  return g;
}();
constexpr uint16_t kInv128 = 3303;  // 128^-1 mod q
static_assert(kInv128 * 128 % kQ == 1);

// Compress_d(x) = round(2^d x / q) mod 2^d, the division done as a
// multiplication by a constant (exact for every x < q, checked below).
constexpr uint64_t kCompressMul = ((uint64_t(1) << 35) + kQ - 1) / kQ;
constexpr uint16_t compress(uint16_t x, int d) {
  uint32_t num = (uint32_t(x) << d) + (kQ - 1) / 2;
  return uint16_t(((uint64_t(num) * kCompressMul) >> 35) & ((1u << d) - 1));
}
constexpr bool compressExact() {
  for (int d : {1, kDu, kDv}) {
    for (uint32_t x = 0; x < kQ; ++x) {
      uint32_t want = (((x << d) + (kQ - 1) / 2) / kQ) & ((1u << d) - 1);
      if (compress(uint16_t(x), d) != want) return false;
    }
  }
  return true;
}
static_assert(compressExact());

// Decompress_d(y) = round(q y / 2^d).
inline uint16_t decompress(uint16_t y, int d) {
  return uint16_t((uint32_t(y) * kQ + (1u << (d - 1))) >> d);
}

void ntt(Poly& f) {
  int k = 1;
  for (int len = 128; len >= 2; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      uint16_t zeta = kZetas[k++];
      for (int j = start; j < start + len; ++j) {
        uint16_t t = mulq(zeta, f[j + len]);
        f[j + len] = csubq(f[j] + kQ - t);
        f[j] = csubq(f[j] + t);
      }
    }
  }
}

void invNtt(Poly& f) {
  int k = 127;
  for (int len = 2; len <= 128; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      uint16_t zeta = kZetas[k--];
      for (int j = start; j < start + len; ++j) {
        uint16_t t = f[j];
        f[j] = csubq(t + f[j + len]);
        f[j + len] = mulq(zeta, csubq(f[j + len] + kQ - t));
      }
    }
  }
  for (auto& c : f) c = mulq(c, kInv128);
}

// acc += f * g in the NTT domain (MultiplyNTTs, then added).
void mulAcc(Poly& acc, const Poly& f, const Poly& g) {
  for (int i = 0; i < 128; ++i) {
    uint16_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    uint16_t c0 = csubq(mulq(a0, b0) + mulq(mulq(a1, b1), kGammas[i]));
    uint16_t c1 = csubq(mulq(a0, b1) + mulq(a1, b0));
    acc[2 * i] = csubq(acc[2 * i] + c0);
    acc[2 * i + 1] = csubq(acc[2 * i + 1] + c1);
  }
}

void add(Poly& f, const Poly& g) {
  for (int i = 0; i < kN; ++i) f[i] = csubq(f[i] + g[i]);
}

// ByteEncode_d: d bits of each coefficient, least significant first.
void encode(const Poly& f, int d, uint8_t* out) {
  uint32_t acc = 0;
  int bits = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= uint32_t(f[i]) << bits;
    bits += d;
    while (bits >= 8) {
      *out++ = uint8_t(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

// ByteDecode_d; for d = 12 reduced modulo q.
void decode(const uint8_t* in, int d, Poly& f) {
  uint32_t acc = 0;
  int bits = 0;
  for (int i = 0; i < kN; ++i) {
    while (bits < d) {
      acc |= uint32_t(*in++) << bits;
      bits += 8;
    }
    f[i] = uint16_t(acc & ((1u << d) - 1));
    acc >>= d;
    bits -= d;
    if (d == 12) f[i] = csubq(f[i]);
  }
}

const EVP_MD* mdOf(Hash h) {
  static const EVP_MD* sha3_256 = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
  static const EVP_MD* sha3_512 = EVP_MD_fetch(nullptr, "SHA3-512", nullptr);
  static const EVP_MD* shake128 = EVP_MD_fetch(nullptr, "SHAKE128", nullptr);
  static const EVP_MD* shake256 = EVP_MD_fetch(nullptr, "SHAKE256", nullptr);
  switch (h) {
    case Hash::Sha3_256:
      return sha3_256;
    case Hash::Sha3_512:
      return sha3_512;
    case Hash::Shake128:
      return shake128;
    case Hash::Shake256:
      return shake256;
  }
  return nullptr;
}

// SampleNTT: rejection sampling of a polynomial from SHAKE128(rho || j || i).
// The seed is public, so the branches are fine. OpenSSL 3.0 squeezes an XOF
// only once, so a stream that runs short (about one time in a hundred) is
// squeezed again, longer (its prefix is the same), and read on from where it
// stopped.
void sampleNtt(std::span<const uint8_t, 32> rho, uint8_t j, uint8_t i, Poly& a) {
  uint8_t ji[2] = {j, i};
  size_t pos = 0;
  int n = 0;
  auto take = [&](std::span<const uint8_t> b) {
    for (; n < kN && pos + 3 <= b.size(); pos += 3) {
      uint16_t d1 = uint16_t(b[pos] | (b[pos + 1] & 0x0f) << 8);
      uint16_t d2 = uint16_t(b[pos + 1] >> 4 | b[pos + 2] << 4);
      if (d1 < kQ) a[n++] = d1;
      if (d2 < kQ && n < kN) a[n++] = d2;
    }
  };
  std::array<uint8_t, 3 * 168> buf;
  digest(Hash::Shake128, {rho, ji}, buf);
  take(buf);
  for (size_t len = 2 * buf.size(); n < kN; len *= 2) {
    std::vector<uint8_t> more(len);
    digest(Hash::Shake128, {rho, ji}, more);
    take(more);
  }
}

// Â[i][j] = SampleNTT(rho || j || i).
void sampleMatrix(std::span<const uint8_t, 32> rho, std::array<PolyVec, kK>& a) {
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) sampleNtt(rho, uint8_t(j), uint8_t(i), a[i][j]);
  }
}

// SamplePolyCBD_2(PRF_2(seed, n)): each coefficient is the difference of two
// sums of two bits.
void sampleCbd(std::span<const uint8_t, 32> seed, uint8_t n, Poly& f) {
  std::array<uint8_t, 128> b;
  uint8_t nb[1] = {n};
  digest(Hash::Shake256, {seed, nb}, b);
  for (int i = 0; i < 128; ++i) {
    uint32_t x = b[i];
    uint32_t s = (x & 0x55) + ((x >> 1) & 0x55);  // four 2-bit sums
    f[2 * i] = csubq((s & 3) + kQ - ((s >> 2) & 3));
    f[2 * i + 1] = csubq(((s >> 4) & 3) + kQ - ((s >> 6) & 3));
  }
  OPENSSL_cleanse(b.data(), b.size());
}

template <class T>
void wipe(T& v) {
  OPENSSL_cleanse(&v, sizeof v);
}

}  // namespace

void digest(Hash hash, std::initializer_list<std::span<const uint8_t>> pieces,
            std::span<uint8_t> out) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex2(ctx, mdOf(hash), nullptr);
  for (auto p : pieces) EVP_DigestUpdate(ctx, p.data(), p.size());
  if (hash == Hash::Shake128 || hash == Hash::Shake256) {
    EVP_DigestFinalXOF(ctx, out.data(), out.size());
  } else {
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &len);
  }
  EVP_MD_CTX_free(ctx);
}

void keyGen(std::span<const uint8_t> seed, std::span<uint8_t, kEncryptKeySize> ek,
            std::span<uint8_t, kDecryptKeySize> dk) {
  std::array<uint8_t, 64> rhoSigma;
  digest(Hash::Sha3_512, {seed}, rhoSigma);
  std::span<const uint8_t, 32> rho(rhoSigma.data(), 32), sigma(rhoSigma.data() + 32, 32);
  std::array<PolyVec, kK> a;
  sampleMatrix(rho, a);
  PolyVec s, e;
  uint8_t n = 0;
  for (auto& p : s) sampleCbd(sigma, n++, p);
  for (auto& p : e) sampleCbd(sigma, n++, p);
  for (auto& p : s) ntt(p);
  for (auto& p : e) ntt(p);
  for (int i = 0; i < kK; ++i) {
    Poly t = e[i];
    for (int j = 0; j < kK; ++j) mulAcc(t, a[i][j], s[j]);
    encode(t, 12, ek.data() + i * kPolyBytes);
    encode(s[i], 12, dk.data() + i * kPolyBytes);
  }
  std::memcpy(ek.data() + kK * kPolyBytes, rho.data(), 32);
  wipe(s);
  wipe(e);
  wipe(rhoSigma);
}

void encrypt(std::span<const uint8_t, kEncryptKeySize> ek, std::span<const uint8_t, 32> m,
             std::span<const uint8_t, 32> r, std::span<uint8_t, kCiphertextSize> ct) {
  PolyVec t;
  for (int i = 0; i < kK; ++i) decode(ek.data() + i * kPolyBytes, 12, t[i]);
  std::span<const uint8_t, 32> rho(ek.data() + kK * kPolyBytes, 32);
  std::array<PolyVec, kK> a;
  sampleMatrix(rho, a);
  PolyVec y, e1;
  Poly e2;
  uint8_t n = 0;
  for (auto& p : y) sampleCbd(r, n++, p);
  for (auto& p : e1) sampleCbd(r, n++, p);
  sampleCbd(r, n++, e2);
  for (auto& p : y) ntt(p);
  // u = NTT^-1(Â^T y) + e1
  for (int i = 0; i < kK; ++i) {
    Poly u{};
    for (int j = 0; j < kK; ++j) mulAcc(u, a[j][i], y[j]);
    invNtt(u);
    add(u, e1[i]);
    for (auto& c : u) c = compress(c, kDu);
    encode(u, kDu, ct.data() + i * 320);
  }
  // v = NTT^-1(t^T y) + e2 + Decompress_1(m)
  Poly v{};
  for (int j = 0; j < kK; ++j) mulAcc(v, t[j], y[j]);
  invNtt(v);
  add(v, e2);
  for (int i = 0; i < kN; ++i) {
    uint16_t bit = (m[i / 8] >> (i % 8)) & 1;
    v[i] = csubq(v[i] + ((0u - bit) & ((kQ + 1) / 2)));  // Decompress_1
    v[i] = compress(v[i], kDv);
  }
  encode(v, kDv, ct.data() + kK * 320);
  wipe(y);
  wipe(e1);
  wipe(e2);
  wipe(v);
}

void decrypt(std::span<const uint8_t, kDecryptKeySize> dk,
             std::span<const uint8_t, kCiphertextSize> ct, std::span<uint8_t, 32> m) {
  PolyVec u, s;
  for (int i = 0; i < kK; ++i) {
    decode(ct.data() + i * 320, kDu, u[i]);
    for (auto& c : u[i]) c = decompress(c, kDu);
    ntt(u[i]);
    decode(dk.data() + i * kPolyBytes, 12, s[i]);
  }
  Poly v, w{};
  decode(ct.data() + kK * 320, kDv, v);
  for (auto& c : v) c = decompress(c, kDv);
  for (int i = 0; i < kK; ++i) mulAcc(w, s[i], u[i]);
  invNtt(w);
  std::memset(m.data(), 0, 32);
  for (int i = 0; i < kN; ++i) {
    uint16_t d = csubq(v[i] + kQ - w[i]);
    m[i / 8] |= uint8_t(compress(d, 1) << (i % 8));
  }
  wipe(s);
  wipe(w);
  wipe(v);
}

bool encryptKeyValid(std::span<const uint8_t, kEncryptKeySize> ek) {
  for (size_t i = 0; i + 3 <= kK * kPolyBytes; i += 3) {
    uint16_t d1 = uint16_t(ek[i] | (ek[i + 1] & 0x0f) << 8);
    uint16_t d2 = uint16_t(ek[i + 1] >> 4 | ek[i + 2] << 4);
    if (d1 >= kQ || d2 >= kQ) return false;
  }
  return true;
}

uint8_t equalMask(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return 0;
  uint32_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= uint32_t(a[i] ^ b[i]);
  // diff == 0 gives 0xff, anything else 0.
  return uint8_t(((diff - 1) >> 8) & 0xff);
}

void select(uint8_t mask, std::span<const uint8_t> a, std::span<const uint8_t> b,
            std::span<uint8_t> out) {
  for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(a[i] ^ (mask & (a[i] ^ b[i])));
}

}  // namespace vantik::crypto::kpke
