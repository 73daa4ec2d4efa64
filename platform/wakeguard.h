// A native wake object (an eventfd on Linux, an event on Windows) that a
// context's callbacks may still signal after the waiting side has ended: they
// reach it only through this guard, and once the owner has closed it a late
// wake does nothing. Traits gives the system calls:
//   using Native = ...; static constexpr Native kNone;
//   static void signal(Native); static void release(Native);
#pragma once

#include "base/threadsafety.h"

namespace vantik::platform {

template <class Traits>
class WakeGuard {
 public:
  using Native = typename Traits::Native;

  explicit WakeGuard(Native n) : n_(n) {}
  ~WakeGuard() { close(); }
  WakeGuard(const WakeGuard&) = delete;
  WakeGuard& operator=(const WakeGuard&) = delete;

  // The object to wait on; only for the owner, which alone closes it.
  Native native() const NO_THREAD_SAFETY_ANALYSIS { return n_; }
  // Any thread, any time.
  void wake() {
    MutexLock lock(mu_);
    if (n_ != Traits::kNone) Traits::signal(n_);
  }
  // The owner, once no wait uses the object any more; idempotent.
  void close() {
    MutexLock lock(mu_);
    if (n_ != Traits::kNone) Traits::release(n_);
    n_ = Traits::kNone;
  }

 private:
  Mutex mu_;
  Native n_ GUARDED_BY(mu_);
};

}  // namespace vantik::platform
