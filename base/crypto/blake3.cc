#include "base/crypto/blake3.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace vantik::crypto {
namespace {

constexpr uint32_t kIv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr uint32_t kChunkStart = 1u << 0;
constexpr uint32_t kChunkEnd = 1u << 1;
constexpr uint32_t kParent = 1u << 2;
constexpr uint32_t kRoot = 1u << 3;
constexpr uint32_t kKeyedHash = 1u << 4;
constexpr uint32_t kDeriveKeyContext = 1u << 5;
constexpr uint32_t kDeriveKeyMaterial = 1u << 6;

constexpr size_t kChunkLen = 1024;
constexpr size_t kBlockLen = 64;

// The message word order of each of the seven rounds: round r + 1 applies the
// permutation (2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8) to the
// order of round r.
constexpr auto kSchedule = [] {
  constexpr uint8_t perm[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
  std::array<std::array<uint8_t, 16>, 7> s{};
  for (uint8_t i = 0; i < 16; ++i) s[0][i] = i;
  for (int r = 1; r < 7; ++r) {
    for (int i = 0; i < 16; ++i) s[r][i] = s[r - 1][perm[i]];
  }
  return s;
}();

inline uint32_t rotr(uint32_t v, int n) { return (v >> n) | (v << (32 - n)); }

inline uint32_t load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void g(uint32_t* v, int a, int b, int c, int d, uint32_t x, uint32_t y) {
  v[a] += v[b] + x;
  v[d] = rotr(v[d] ^ v[a], 16);
  v[c] += v[d];
  v[b] = rotr(v[b] ^ v[c], 12);
  v[a] += v[b] + y;
  v[d] = rotr(v[d] ^ v[a], 8);
  v[c] += v[d];
  v[b] = rotr(v[b] ^ v[c], 7);
}

// The compression function: all 16 words of output.
void compress(const uint32_t cv[8], const uint32_t m[16], uint64_t counter, uint32_t blockLen,
              uint32_t flags, uint32_t out[16]) {
  uint32_t v[16] = {cv[0],
                    cv[1],
                    cv[2],
                    cv[3],
                    cv[4],
                    cv[5],
                    cv[6],
                    cv[7],
                    kIv[0],
                    kIv[1],
                    kIv[2],
                    kIv[3],
                    uint32_t(counter),
                    uint32_t(counter >> 32),
                    blockLen,
                    flags};
  for (const auto& s : kSchedule) {
    g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) {
    out[i] = v[i] ^ v[i + 8];
    out[i + 8] = v[i + 8] ^ cv[i];
  }
}

void wordsOf(const uint8_t block[64], uint32_t m[16]) {
  for (int i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
}

// The inputs of one compression whose flags (ROOT among them) are not yet
// final: the last block of a chunk or a parent node.
struct Node {
  uint32_t cv[8];
  uint32_t m[16];
  uint64_t counter;
  uint32_t blockLen;
  uint32_t flags;

  void chainingValue(uint32_t out[8]) const {
    uint32_t full[16];
    compress(cv, m, counter, blockLen, flags, full);
    std::memcpy(out, full, 32);
  }

  void rootBytes(std::span<uint8_t> out) const {
    uint32_t full[16];
    for (uint64_t n = 0; !out.empty(); ++n) {
      compress(cv, m, n, blockLen, flags | kRoot, full);
      size_t take = std::min(out.size(), kBlockLen);
      for (size_t i = 0; i < take; ++i) out[i] = uint8_t(full[i / 4] >> (8 * (i % 4)));
      out = out.subspan(take);
    }
  }
};

Node parentNode(const uint32_t left[8], const uint32_t right[8], const uint32_t key[8],
                uint32_t flags) {
  Node n;
  std::memcpy(n.cv, key, 32);
  std::memcpy(n.m, left, 32);
  std::memcpy(n.m + 8, right, 32);
  n.counter = 0;
  n.blockLen = kBlockLen;
  n.flags = flags | kParent;
  return n;
}

}  // namespace

Blake3::Blake3() : Blake3(kIv, 0) {}

Blake3::Blake3(const uint32_t key[8], uint32_t flags) : flags_(flags) {
  std::memcpy(key_, key, sizeof key_);
  std::memcpy(chunk_.cv, key, sizeof chunk_.cv);
}

Blake3::~Blake3() {
  OPENSSL_cleanse(key_, sizeof key_);
  OPENSSL_cleanse(&chunk_, sizeof chunk_);
  OPENSSL_cleanse(stack_, sizeof stack_);
}

Blake3 Blake3::keyed(std::span<const uint8_t, kKeySize> key) {
  uint32_t k[8];
  for (int i = 0; i < 8; ++i) k[i] = load32(key.data() + 4 * i);
  Blake3 h(k, kKeyedHash);
  OPENSSL_cleanse(k, sizeof k);
  return h;
}

Blake3 Blake3::deriveKey(std::string_view context) {
  Blake3 ctx(kIv, kDeriveKeyContext);
  ctx.update({reinterpret_cast<const uint8_t*>(context.data()), context.size()});
  uint8_t ck[32];
  ctx.finalize(ck);
  uint32_t k[8];
  for (int i = 0; i < 8; ++i) k[i] = load32(ck + 4 * i);
  Blake3 h(k, kDeriveKeyMaterial);
  OPENSSL_cleanse(ck, sizeof ck);
  OPENSSL_cleanse(k, sizeof k);
  return h;
}

void Blake3::pushChunk(const uint32_t cv[8], uint64_t totalChunks) {
  // Each trailing zero bit of the new chunk count completes a subtree whose
  // left half is on top of the stack.
  uint32_t merged[8];
  std::memcpy(merged, cv, 32);
  while ((totalChunks & 1) == 0) {
    --stackLen_;
    parentNode(stack_[stackLen_], merged, key_, flags_).chainingValue(merged);
    totalChunks >>= 1;
  }
  std::memcpy(stack_[stackLen_++], merged, 32);
}

void Blake3::update(std::span<const uint8_t> data) {
  uint32_t m[16], full[16];
  while (!data.empty()) {
    if (chunk_.len() == kChunkLen) {
      // A full chunk with more input after it: not the root, close it.
      Node last{};
      std::memcpy(last.cv, chunk_.cv, 32);
      wordsOf(chunk_.block, last.m);
      last.counter = chunk_.counter;
      last.blockLen = kBlockLen;
      last.flags = flags_ | kChunkEnd;
      uint32_t cv[8];
      last.chainingValue(cv);
      uint64_t total = chunk_.counter + 1;
      pushChunk(cv, total);
      std::memcpy(chunk_.cv, key_, 32);
      chunk_.counter = total;
      chunk_.blockLen = 0;
      chunk_.blocksDone = 0;
    }
    if (chunk_.blockLen == kBlockLen) {
      // A full block with more input for the same chunk after it.
      wordsOf(chunk_.block, m);
      compress(chunk_.cv, m, chunk_.counter, kBlockLen,
               flags_ | (chunk_.blocksDone == 0 ? kChunkStart : 0u), full);
      std::memcpy(chunk_.cv, full, 32);
      ++chunk_.blocksDone;
      chunk_.blockLen = 0;
    }
    size_t take = std::min(data.size(), kBlockLen - chunk_.blockLen);
    std::memcpy(chunk_.block + chunk_.blockLen, data.data(), take);
    chunk_.blockLen += uint32_t(take);
    data = data.subspan(take);
  }
}

void Blake3::finalize(std::span<uint8_t> out) const {
  Node node{};
  std::memcpy(node.cv, chunk_.cv, 32);
  uint8_t block[64] = {};
  std::memcpy(block, chunk_.block, chunk_.blockLen);
  wordsOf(block, node.m);
  node.counter = chunk_.counter;
  node.blockLen = chunk_.blockLen;
  node.flags = flags_ | kChunkEnd | (chunk_.blocksDone == 0 ? kChunkStart : 0u);
  for (uint32_t i = stackLen_; i > 0; --i) {
    uint32_t right[8];
    node.chainingValue(right);
    node = parentNode(stack_[i - 1], right, key_, flags_);
  }
  node.rootBytes(out);
}

std::array<uint8_t, Blake3::kOutSize> Blake3::hash(std::span<const uint8_t> data) {
  Blake3 h;
  h.update(data);
  std::array<uint8_t, kOutSize> out;
  h.finalize(out);
  return out;
}

void blake3DeriveKey(std::string_view context, std::span<const uint8_t> material,
                     std::span<uint8_t> out) {
  Blake3 h = Blake3::deriveKey(context);
  h.update(material);
  h.finalize(out);
}

}  // namespace vantik::crypto
