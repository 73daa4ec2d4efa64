// BLAKE3: the hash, keyed hash and key derivation modes, incremental, with
// output of any length (the extendable output of the root node).
//
// Portable scalar code: meant for keys and short messages (session subkeys),
// not for bulk data.
// Threads: one object must not be used by two threads at once.
// Errors: none; every input is valid.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vantik::crypto {

class Blake3 {
 public:
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kOutSize = 32;

  // The plain hash mode.
  Blake3();
  // The keyed hash mode.
  static Blake3 keyed(std::span<const uint8_t, kKeySize> key);
  // The key derivation mode: the context is a hard-coded, globally unique
  // text of the application; the key material goes through update().
  static Blake3 deriveKey(std::string_view context);

  Blake3(const Blake3&) = default;
  Blake3& operator=(const Blake3&) = default;
  ~Blake3();

  void update(std::span<const uint8_t> data);
  // Writes out.size() bytes of output (32 is the default length; a shorter
  // output is a prefix of a longer one). Leaves the state unchanged, so more
  // input may follow.
  void finalize(std::span<uint8_t> out) const;

  static std::array<uint8_t, kOutSize> hash(std::span<const uint8_t> data);

 private:
  Blake3(const uint32_t key[8], uint32_t flags);
  void pushChunk(const uint32_t cv[8], uint64_t totalChunks);

  struct Chunk {
    uint32_t cv[8];
    uint64_t counter = 0;
    uint8_t block[64];
    uint32_t blockLen = 0;
    uint32_t blocksDone = 0;
    size_t len() const { return size_t(blocksDone) * 64 + blockLen; }
  };

  uint32_t key_[8];
  uint32_t flags_;
  Chunk chunk_;
  uint32_t stack_[54][8];  // one chaining value per level of a tree of 2^54 chunks
  uint32_t stackLen_ = 0;
};

// BLAKE3 key derivation in one call: out.size() bytes from the context and the
// key material.
void blake3DeriveKey(std::string_view context, std::span<const uint8_t> material,
                     std::span<uint8_t> out);

}  // namespace vantik::crypto
