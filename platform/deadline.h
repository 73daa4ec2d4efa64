// Deadlines turned into the millisecond timeouts that system waits take
// (poll, WaitForMultipleObjects, timer queues).
#pragma once

#include <chrono>
#include <cstdint>

#include "base/context.h"

namespace vantik::platform {

// The duration in whole milliseconds, rounded up so that a wake-up is never
// early; 0 for a duration that is not positive, at most cap.
inline int64_t roundUpMillis(Duration d, int64_t cap) {
  if (d <= Duration::zero()) return 0;
  const int64_t ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return ms > cap ? cap : ms;
}

// Milliseconds from now until t, as above.
inline int64_t millisUntil(TimePoint t, int64_t cap) {
  return roundUpMillis(t - Clock::now(), cap);
}

}  // namespace vantik::platform
