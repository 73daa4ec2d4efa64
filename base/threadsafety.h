// Clang's thread-safety annotations, and a mutex they understand. Under clang
// with -Wthread-safety the compiler checks that data marked GUARDED_BY(mu) is
// touched only with mu held; other compilers ignore the marks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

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
#define ACQUIRED_BEFORE(...) VANTIK_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRE(...) VANTIK_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VANTIK_TSA(release_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VANTIK_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VANTIK_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) VANTIK_TSA(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VANTIK_TSA(try_acquire_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS VANTIK_TSA(no_thread_safety_analysis)

namespace vantik {

// std::mutex as a capability.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool tryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // For std::condition_variable: the mutex underneath.
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

// std::shared_mutex as a capability: many readers or one writer.
class CAPABILITY("shared_mutex") SharedMutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex exclusively for its scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lockShared(); }
  ~ReaderLock() RELEASE_GENERIC() { mu_.unlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a Mutex for its scope (or until unlock()).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Waits on cv once, with the mutex released meanwhile (wake-ups may be
  // spurious: wait in a loop over the condition).
  void wait(std::condition_variable& cv) {
    std::unique_lock<std::mutex> native(mu_.native(), std::adopt_lock);
    cv.wait(native);
    native.release();
  }

  // Waits on cv once, until the steady-clock time t at the latest; false
  // when t has passed (spurious wake-ups as for wait()).
  template <class Clock, class Dur>
  bool waitUntil(std::condition_variable& cv, std::chrono::time_point<Clock, Dur> t) {
    std::unique_lock<std::mutex> native(mu_.native(), std::adopt_lock);
    const bool woken = cv.wait_until(native, t) != std::cv_status::timeout;
    native.release();
    return woken;
  }

  // Releases the mutex before the scope ends.
  void unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// Releases a held Mutex for its scope and takes it again at the end.
class SCOPED_CAPABILITY MutexUnlock {
 public:
  explicit MutexUnlock(Mutex& mu) RELEASE(mu) : mu_(mu) { mu_.unlock(); }
  ~MutexUnlock() ACQUIRE() { mu_.lock(); }
  MutexUnlock(const MutexUnlock&) = delete;
  MutexUnlock& operator=(const MutexUnlock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace vantik
