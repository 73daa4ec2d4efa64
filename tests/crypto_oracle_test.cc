// Our ML-KEM-768, BLAKE3, XChaCha20-Poly1305 and X25519MLKEM768 against
// independent implementations (the @noble packages under node), on random
// inputs. Skips when node or the packages are missing (tests/oracle/
// setup_noble.sh installs them; ctest runs it first).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "base/crypto/aead.h"
#include "base/crypto/blake3.h"
#include "base/crypto/hybrid.h"
#include "base/crypto/kdf.h"
#include "base/crypto/kyber.h"
#include "base/crypto/mlkem.h"
#include "tests/testutil/paths.h"

namespace vantik::crypto {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using nlohmann::json;

std::string toHex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

Bytes random(size_t n) {
  Bytes b(n);
  EXPECT_TRUE(randomBytes(b).ok());
  return b;
}

// Runs the node script on `in`; the parsed output, or null when node or the
// packages are not there.
json runOracle(const json& in) {
  if (!fs::exists(fs::path(NOBLE_DIR) / "@noble" / "post-quantum") ||
      std::system("node --version >/dev/null 2>&1") != 0) {
    return nullptr;
  }
  fs::path dir = testutil::makeTempDir("crypto-oracle-");
  fs::path inPath = dir / "in.json", outPath = dir / "out.json";
  std::ofstream(inPath) << in.dump();
  std::string cmd = std::string("node '") + ORACLE_SCRIPT + "' '" + NOBLE_DIR + "' '" +
                    inPath.string() + "' '" + outPath.string() + "'";
  int rc = std::system(cmd.c_str());
  json out;
  if (rc == 0) out = json::parse(std::ifstream(outPath), nullptr, false);
  fs::remove_all(dir);
  EXPECT_EQ(rc, 0) << cmd;
  return out.is_discarded() ? json() : out;
}

TEST(NobleOracle, AgreesOnRandomInputs) {
  json in = {{"mlkem", json::array()},   {"kyber", json::array()},  {"blake3", json::array()},
             {"xchacha", json::array()}, {"hybrid", json::array()}, {"hybridDraft", json::array()}};

  struct Kem {
    Bytes d, z, m, bad;
    mlkem768::EncapsKey ek;
    mlkem768::DecapsKey dk;
    mlkem768::Ciphertext ct;
    mlkem768::SharedSecret k, kBad;
  };
  std::vector<Kem> kems(40);
  for (Kem& c : kems) {
    c.d = random(32), c.z = random(32), c.m = random(32), c.bad = random(1088);
    mlkem768::keyGen(std::span<const uint8_t, 32>(c.d.data(), 32),
                     std::span<const uint8_t, 32>(c.z.data(), 32), c.ek, c.dk);
    ASSERT_TRUE(
        mlkem768::encaps(c.ek, std::span<const uint8_t, 32>(c.m.data(), 32), c.ct, c.k).ok());
    ASSERT_TRUE(mlkem768::decaps(c.dk, c.bad, c.kBad).ok());
    in["mlkem"].push_back(
        {{"d", toHex(c.d)}, {"z", toHex(c.z)}, {"m", toHex(c.m)}, {"bad", toHex(c.bad)}});
  }

  struct Hash {
    Bytes input, key;
    std::string context;
    Bytes out;
  };
  std::vector<Hash> hashes;
  std::mt19937 rng(7);
  for (size_t len : {0, 1, 64, 65, 1024, 1025, 2048, 3000, 5000, 9999}) {
    for (int mode = 0; mode < 3; ++mode) {
      Hash h{random(len), mode == 1 ? random(32) : Bytes(), mode == 2 ? "vantik test context" : "",
             Bytes(1 + rng() % 200)};
      Blake3 b = mode == 1   ? Blake3::keyed(std::span<const uint8_t, 32>(h.key.data(), 32))
                 : mode == 2 ? Blake3::deriveKey(h.context)
                             : Blake3();
      b.update(h.input);
      b.finalize(h.out);
      json j = {{"input", toHex(h.input)}, {"outLen", h.out.size()}};
      if (mode == 1) j["key"] = toHex(h.key);
      if (mode == 2) j["context"] = h.context;
      in["blake3"].push_back(j);
      hashes.push_back(std::move(h));
    }
  }

  std::vector<Bytes> sealed;
  for (size_t len : {0, 1, 63, 64, 1500, 16384}) {
    Bytes key = random(32), nonce = random(24), aad = random(len % 40), pt = random(len);
    auto aead = Aead::create(AeadKind::XChaCha20Poly1305, key);
    ASSERT_TRUE(aead.ok());
    Bytes out(len + 16);
    ASSERT_TRUE(aead->seal(nonce, aad, pt, out).ok());
    sealed.push_back(out);
    in["xchacha"].push_back({{"key", toHex(key)},
                             {"nonce", toHex(nonce)},
                             {"aad", toHex(aad)},
                             {"plaintext", toHex(pt)}});
  }

  std::vector<HybridKeyShare> clients;
  for (int i = 0; i < 5; ++i) {
    auto c = HybridKeyShare::generate();
    ASSERT_TRUE(c.ok());
    in["hybrid"].push_back(
        {{"client", toHex(c->share())}, {"m", toHex(random(32))}, {"xPrivate", toHex(random(32))}});
    clients.push_back(std::move(*c));
  }

  json out = runOracle(in);
  if (out.is_null())
    GTEST_SKIP() << "node or the @noble packages are missing (tests/oracle/setup_noble.sh)";

  for (size_t i = 0; i < kems.size(); ++i) {
    const json& o = i < 40 ? out["mlkem"][i] : out["kyber"][i - 40];
    EXPECT_EQ(o["ek"], toHex(kems[i].ek)) << i;
    EXPECT_EQ(o["dk"], toHex(kems[i].dk)) << i;
    EXPECT_EQ(o["ct"], toHex(kems[i].ct)) << i;
    EXPECT_EQ(o["k"], toHex(kems[i].k)) << i;
    EXPECT_EQ(o["kBad"], toHex(kems[i].kBad)) << i;
  }
  for (size_t i = 0; i < hashes.size(); ++i) {
    EXPECT_EQ(out["blake3"][i]["out"], toHex(hashes[i].out)) << i;
  }
  for (size_t i = 0; i < sealed.size(); ++i) {
    EXPECT_EQ(out["xchacha"][i]["sealed"], toHex(sealed[i])) << i;
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    const json& o = i < 5 ? out["hybrid"][i] : out["hybridDraft"][i - 5];
    std::string server = o["server"];
    Bytes serverShare(server.size() / 2);
    for (size_t j = 0; j < serverShare.size(); ++j) {
      serverShare[j] = uint8_t(std::stoi(server.substr(2 * j, 2), nullptr, 16));
    }
    auto secret = clients[i].finish(serverShare);
    ASSERT_TRUE(secret.ok()) << secret.error().message();
    EXPECT_EQ(o["secret"], toHex(*secret)) << i;
  }
}

}  // namespace
}  // namespace vantik::crypto
