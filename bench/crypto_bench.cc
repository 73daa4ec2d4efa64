// Crypto primitive throughput, each beside a baseline measured in the same run:
//  - AEAD seal and open of 16 KiB records through Aead, against the same
//    cipher driven through raw OpenSSL EVP calls on a prepared context (the
//    ratio is the wrapper's cost);
//  - ML-KEM-768 key generation, encapsulation and decapsulation per second,
//    beside OpenSSL's X25519 key generation plus agreement;
//  - BLAKE3 key derivation (Shadowsocks 2022 session subkeys) beside
//    HKDF-SHA1 (the AEAD methods' subkeys), and BLAKE3 hashing beside SHA-256.
//
// Usage: crypto_bench RESULT-FILE
#include <openssl/evp.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/crypto/aead.h"
#include "base/crypto/blake3.h"
#include "base/crypto/hybrid.h"
#include "base/crypto/kdf.h"
#include "base/crypto/mlkem.h"
#include "bench/result.h"

using namespace vantik::crypto;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kRecord = 16 * 1024;
constexpr auto kCaseTime = std::chrono::milliseconds(1500);
constexpr uint64_t kMaxOps = 5'000'000;

// Runs op until kCaseTime or kMaxOps; returns operations per second.
double rate(const std::function<void()>& op) {
  uint64_t n = 0;
  auto start = Clock::now();
  auto stop = start + kCaseTime;
  do {
    for (int i = 0; i < 16; ++i) op();
    n += 16;
  } while (Clock::now() < stop && n < kMaxOps);
  return double(n) / std::chrono::duration<double>(Clock::now() - start).count();
}

const EVP_CIPHER* evpCipher(AeadKind k) {
  switch (k) {
    case AeadKind::Aes128Gcm:
      return EVP_aes_128_gcm();
    case AeadKind::Aes256Gcm:
      return EVP_aes_256_gcm();
    default:
      return EVP_chacha20_poly1305();
  }
}

struct Line {
  std::string name;
  double value;
  std::string unit;
  double baseline;
  std::string baselineName;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: crypto_bench RESULT-FILE\n");
    return 2;
  }
  std::vector<Line> lines;
  std::vector<uint8_t> buf(kRecord + 16, 0x5a), key(32, 7), nonce(24, 1), aad(13, 3);

  for (AeadKind kind : {AeadKind::Aes128Gcm, AeadKind::Aes256Gcm, AeadKind::ChaCha20Poly1305,
                        AeadKind::XChaCha20Poly1305}) {
    auto aead = Aead::create(kind, std::span(key).first(aeadKeySize(kind)));
    if (!aead) return 1;
    std::span<const uint8_t> n(nonce.data(), aead->nonceSize());
    std::span<const uint8_t> pt(buf.data(), kRecord);
    double seal = rate([&] { (void)aead->seal(n, aad, pt, buf); });
    std::vector<uint8_t> sealed(kRecord + 16), out(kRecord);
    (void)aead->seal(n, aad, pt, sealed);
    double open = rate([&] { (void)aead->open(n, aad, sealed, out); });

    // The baseline: the EVP calls of one record on a prepared context (for
    // XChaCha20 the plain ChaCha20-Poly1305 record, without the subkey).
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, evpCipher(kind), nullptr, key.data(), nullptr);
    double rawSeal = rate([&] {
      int len;
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
      EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), int(aad.size()));
      EVP_EncryptUpdate(ctx, buf.data(), &len, buf.data(), int(kRecord));
      EVP_EncryptFinal_ex(ctx, buf.data() + kRecord, &len);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, buf.data() + kRecord);
    });
    EVP_CIPHER_CTX_free(ctx);
    std::string name(aeadName(kind));
    double gb = double(kRecord) * 8 / 1e9;
    lines.push_back({name + " seal 16 KiB", seal * gb, "Gbit/s", rawSeal * gb, "raw EVP seal"});
    lines.push_back({name + " open 16 KiB", open * gb, "Gbit/s", rawSeal * gb, "raw EVP seal"});
  }

  mlkem768::EncapsKey ek;
  mlkem768::DecapsKey dk;
  mlkem768::Ciphertext ct;
  mlkem768::SharedSecret ss;
  std::vector<uint8_t> seed(64, 9);
  double keygen = rate(
      [&] { mlkem768::keyGen(std::span(seed).first<32>(), std::span(seed).last<32>(), ek, dk); });
  double encaps = rate([&] { (void)mlkem768::encaps(ek, std::span(seed).first<32>(), ct, ss); });
  double decaps = rate([&] { (void)mlkem768::decaps(dk, ct, ss); });
  X25519Key xp, xq;
  (void)x25519Generate(xp, xq);
  double xdh = rate([&] {
    X25519Key a, b;
    (void)x25519Generate(a, b);
    (void)x25519(a, xq);
  });
  double hybrid = rate([&] {
    auto c = HybridKeyShare::generate();
    std::array<uint8_t, kHybridServerShareSize> s;
    HybridSecret sec;
    (void)hybridServerShare(c->share(), s, sec);
    (void)c->finish(s);
  });
  lines.push_back({"ML-KEM-768 keygen", keygen, "/s", xdh, "X25519 keygen+agree"});
  lines.push_back({"ML-KEM-768 encaps", encaps, "/s", xdh, "X25519 keygen+agree"});
  lines.push_back({"ML-KEM-768 decaps", decaps, "/s", xdh, "X25519 keygen+agree"});
  lines.push_back({"X25519MLKEM768 both sides", hybrid, "/s", xdh, "X25519 keygen+agree"});

  std::vector<uint8_t> material(64, 4), out(32), salt(32, 5);
  double b3kdf = rate([&] { blake3DeriveKey("shadowsocks 2022 session subkey", material, out); });
  double hk = rate([&] { (void)hkdf(HashKind::Sha1, salt, key, bytesOf("ss-subkey"), out); });
  lines.push_back({"BLAKE3 derive-key 64 B", b3kdf, "/s", hk, "HKDF-SHA1 32 B"});
  std::vector<uint8_t> big(64 * 1024, 1);
  double b3 = rate([&] { (void)Blake3::hash(big); });
  double s2 = rate([&] { (void)sha256(big); });
  lines.push_back({"BLAKE3 hash 64 KiB", b3 * big.size() / 1e6, "MB/s", s2 * big.size() / 1e6,
                   "SHA-256 (OpenSSL)"});

  std::ofstream f(argv[1]);
  for (const Line& l : lines) {
    char text[256];
    std::snprintf(text, sizeof text, "%-28s %12.2f %-7s | %-22s %12.2f | ratio %.2f\n",
                  l.name.c_str(), l.value, l.unit.c_str(), l.baselineName.c_str(), l.baseline,
                  l.baseline > 0 ? l.value / l.baseline : 0);
    std::fputs(text, stdout);
    f << text;
  }
  vantik::bench::ResultWriter results(argv[1], "crypto_bench");
  for (const Line& l : lines) {
    std::string id = "crypto.";  // the name in lower case, runs of other characters as '_'
    for (char c : l.name) {
      if (std::isalnum(static_cast<unsigned char>(c))) {
        id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      } else if (id.back() != '_') {
        id += '_';
      }
    }
    results.add({.measure = id,
                 .label = l.name,
                 .value = l.value,
                 .unit = l.unit,
                 .baseline = l.baseline,
                 .baselineName = l.baselineName});
  }
  return 0;
}
