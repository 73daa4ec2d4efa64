// lwIP's heap: every size up to and past the kept ones gives usable memory,
// a kept block comes back for its size class, and calloc zeroes a reused
// (dirty) block and refuses a product that overflows.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "arch/cc.h"

namespace {

TEST(LwipHeap, SizesReuseAndCalloc) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{1536},
                      size_t{2047}, size_t{2048}, size_t{2049}, size_t{70000}}) {
    auto* p = static_cast<uint8_t*>(vantikLwipMalloc(size));
    ASSERT_NE(p, nullptr) << size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u) << size;
    std::memset(p, 0xa5, size);
    vantikLwipFree(p);
    // The same size again: usable, and zeroed when asked for by calloc,
    // even when it is the block just freed.
    auto* q = static_cast<uint8_t*>(vantikLwipCalloc(1, size));
    ASSERT_NE(q, nullptr) << size;
    EXPECT_EQ(std::vector<uint8_t>(q, q + size), std::vector<uint8_t>(size, 0)) << size;
    vantikLwipFree(q);
  }
  EXPECT_EQ(vantikLwipCalloc(SIZE_MAX / 2, 4), nullptr);
  vantikLwipFree(nullptr);

  // Many blocks of one class held at once, then freed (more than a thread
  // keeps), then taken again.
  std::vector<void*> blocks;
  for (int i = 0; i < 2000; ++i) blocks.push_back(vantikLwipMalloc(1500));
  for (void* b : blocks) vantikLwipFree(b);
  blocks.clear();
  for (int i = 0; i < 2000; ++i) {
    auto* b = static_cast<uint8_t*>(vantikLwipMalloc(1500));
    ASSERT_NE(b, nullptr);
    b[0] = b[1499] = 1;
    blocks.push_back(b);
  }
  for (void* b : blocks) vantikLwipFree(b);
}

}  // namespace
