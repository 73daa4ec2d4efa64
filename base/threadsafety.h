// Clang's thread-safety annotations, and a mutex they understand. Under clang
// with -Wthread-safety the compiler checks that data marked GUARDED_BY(mu) is
// touched only with mu held; other compilers ignore the marks.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define VANTIK_TSA(x) __attribute__((x))
#else
#define VANTIK_TSA(x)
#endif

#define CAPABILITY(x) VANTIK_TSA(capability(x))
#define SCOPED_CAPABILITY VANTIK_TSA(scoped_lockable)
#define GUARDED_BY(x) VANTIK_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) VANTIK_TSA(pt_guarded_by(x))
#define REQUIRES(...) VANTIK_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VANTIK_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VANTIK_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VANTIK_TSA(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS VANTIK_TSA(no_thread_safety_analysis)

namespace vantik {

// std::mutex as a capability.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  // For std::condition_variable: the mutex underneath.
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Waits on cv once, with the mutex released meanwhile (wake-ups may be
  // spurious: wait in a loop over the condition).
  void wait(std::condition_variable& cv) {
    std::unique_lock<std::mutex> native(mu_.native(), std::adopt_lock);
    cv.wait(native);
    native.release();
  }

 private:
  Mutex& mu_;
};

}  // namespace vantik
