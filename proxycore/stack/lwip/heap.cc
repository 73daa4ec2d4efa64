// lwIP's heap (every pbuf, segment and control block): the C library's
// malloc, with blocks of up to 2 KiB, once freed, kept by the freeing thread
// for the next allocation of their size. A bulk stream allocates and frees a
// segment and a buffer for every 1460 bytes; most of those sizes miss the C
// library's own per-thread cache. A thread keeps at most kKeepBytes; builds
// with AddressSanitizer keep nothing, so that it still sees every use after a
// free.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lwip/arch.h"  // our arch/cc.h: the declarations

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeep = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kKeep = false;
#else
constexpr bool kKeep = true;
#endif
#else
constexpr bool kKeep = true;
#endif

// Each block starts with a header that names its size class (kNoClass for
// blocks made and freed by malloc alone); 16 bytes keep malloc's alignment.
constexpr size_t kHeader = 16;
constexpr size_t kStep = 64;
constexpr size_t kMaxKept = 2048;
constexpr size_t kClasses = kMaxKept / kStep;
constexpr uint8_t kNoClass = 0xff;
constexpr size_t kKeepBytes = 512 * 1024;

size_t classOf(size_t size) { return size == 0 ? 0 : (size - 1) / kStep; }

struct Kept {
  std::array<std::vector<void*>, kClasses> lists;
  size_t bytes = 0;
  ~Kept();
};

// Trivially destroyed, so it can be read after Kept's destructor has run
// (a block freed late in the thread's exit goes back to malloc).
thread_local bool tGone = false;
thread_local Kept tKept;

Kept::~Kept() {
  tGone = true;
  for (auto& list : lists) {
    for (void* raw : list) std::free(raw);
  }
}

void* withHeader(void* raw, uint8_t cls) {
  if (raw == nullptr) return nullptr;
  static_cast<uint8_t*>(raw)[0] = cls;
  return static_cast<uint8_t*>(raw) + kHeader;
}

}  // namespace

extern "C" {

void* vantikLwipMalloc(size_t size) {
  if (!kKeep || tGone || size > kMaxKept) return withHeader(std::malloc(size + kHeader), kNoClass);
  const size_t cls = classOf(size);
  auto& list = tKept.lists[cls];
  if (!list.empty()) {
    void* raw = list.back();
    list.pop_back();
    tKept.bytes -= (cls + 1) * kStep;
    return withHeader(raw, static_cast<uint8_t>(cls));
  }
  return withHeader(std::malloc((cls + 1) * kStep + kHeader), static_cast<uint8_t>(cls));
}

void* vantikLwipCalloc(size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void* p = vantikLwipMalloc(count * size);
  if (p != nullptr) std::memset(p, 0, count * size);
  return p;
}

void vantikLwipFree(void* p) {
  if (p == nullptr) return;
  void* raw = static_cast<uint8_t*>(p) - kHeader;
  const uint8_t cls = static_cast<uint8_t*>(raw)[0];
  const size_t size = (static_cast<size_t>(cls) + 1) * kStep;
  if (cls == kNoClass || tGone || tKept.bytes + size > kKeepBytes) {
    std::free(raw);
    return;
  }
  try {
    tKept.lists[cls].push_back(raw);
  } catch (...) {
    std::free(raw);
    return;
  }
  tKept.bytes += size;
}
}
