// BLAKE3 against the official test vectors: every input length of the set
// (across block, chunk and tree boundaries), all three modes, the extended
// output and its default-length prefix, whole and in uneven pieces.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/crypto/blake3.h"

extern const char blake3_vectors_data[];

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

// Feeds data in pieces of the given sizes, cycling through them.
void feed(Blake3& h, std::span<const uint8_t> data, std::span<const size_t> pieces) {
  for (size_t i = 0; !data.empty(); ++i) {
    size_t n = std::min(data.size(), pieces[i % pieces.size()]);
    h.update(data.first(n));
    data = data.subspan(n);
  }
}

TEST(Blake3, OfficialVectors) {
  auto doc = nlohmann::json::parse(blake3_vectors_data);
  std::string keyText = doc["key"], context = doc["context_string"];
  ASSERT_EQ(keyText.size(), 32u);
  std::span<const uint8_t, 32> key(reinterpret_cast<const uint8_t*>(keyText.data()), 32);
  ASSERT_GE(doc["cases"].size(), 20u);
  const size_t pieces[] = {1, 63, 64, 65, 1023, 1024, 1025, 7};
  for (const auto& c : doc["cases"]) {
    size_t len = c["input_len"];
    Bytes input(len);
    for (size_t i = 0; i < len; ++i) input[i] = uint8_t(i % 251);
    struct Mode {
      const char* name;
      Blake3 fresh;
    };
    Mode modes[] = {{"hash", Blake3()},
                    {"keyed_hash", Blake3::keyed(key)},
                    {"derive_key", Blake3::deriveKey(context)}};
    for (Mode& m : modes) {
      SCOPED_TRACE(std::string(m.name) + " of " + std::to_string(len) + " bytes");
      std::string want = c[m.name];
      Blake3 whole = m.fresh;
      whole.update(input);
      Bytes ext(want.size() / 2), def(32);
      whole.finalize(ext);
      EXPECT_EQ(toHex(ext), want);
      whole.finalize(def);
      EXPECT_EQ(toHex(def), want.substr(0, 64));
      Blake3 pieced = m.fresh;
      feed(pieced, input, pieces);
      pieced.finalize(def);
      EXPECT_EQ(toHex(def), want.substr(0, 64));
    }
    EXPECT_EQ(toHex(Blake3::hash(input)), std::string(c["hash"]).substr(0, 64));
  }
}

TEST(Blake3, FinalizeLeavesStateForMoreInput) {
  Bytes a(3000, 0x11), b(2000, 0x22);
  Blake3 h;
  h.update(a);
  Bytes early(32), late(32);
  h.finalize(early);
  h.update(b);
  h.finalize(late);
  Bytes ab = a;
  ab.insert(ab.end(), b.begin(), b.end());
  auto whole = Blake3::hash(ab);
  EXPECT_EQ(toHex(late), toHex(whole));
  EXPECT_EQ(toHex(early), toHex(Blake3::hash(a)));
}

TEST(Blake3, DeriveKeyOneCallMatchesIncremental) {
  Bytes material(48, 0x5c), one(32), two(32);
  blake3DeriveKey("shadowsocks 2022 session subkey", material, one);
  Blake3 h = Blake3::deriveKey("shadowsocks 2022 session subkey");
  h.update(material);
  h.finalize(two);
  EXPECT_EQ(one, two);
  Bytes other(32);
  blake3DeriveKey("shadowsocks 2022 identity subkey", material, other);
  EXPECT_NE(one, other);
}

}  // namespace
}  // namespace vantik::crypto
