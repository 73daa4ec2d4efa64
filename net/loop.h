// The event loop of the networking layer: one loop per thread, on Asio
// (epoll on Linux, I/O completion ports on Windows), wrapped in our names and
// error values.
//
// Threads: an EventLoop runs its handlers on the one thread that calls run();
// post() and stop() may be called from any thread. Every other object of this
// layer that is bound to a loop (timers, sockets, dials) is used on that loop's
// thread only, and its handlers run there.
//
// Errors: nothing throws; failures of the system come back as Error values
// with the system's native code.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/error.h"

namespace vantik::net {

class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs handlers on the calling thread until stop() is called or ctx ends;
  // work still queued then stays queued. A loop may be run again after it
  // returned. An error when the loop could not be set up or a handler failed
  // in the library.
  Result<void> run(const Context& ctx = Context::background());
  // Queues fn to run on the loop's thread; any thread. Handlers run in the
  // order they were posted.
  void post(std::function<void()> fn);
  // Makes run() return soon; any thread.
  void stop();
  // True on the thread that is inside run().
  bool onLoopThread() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// A loop that runs on a thread of its own from start() until stop() or the
// destructor, which waits for the thread to end.
class LoopThread {
 public:
  // An error when the thread cannot be created.
  static Result<std::unique_ptr<LoopThread>> start();
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  EventLoop& loop() { return loop_; }
  // Stops the loop and waits for the thread; later calls do nothing. Must not
  // be called on the loop's own thread.
  void stop();

 private:
  LoopThread() = default;
  struct Runner;
  EventLoop loop_;
  std::unique_ptr<Runner> runner_;
};

// A one-shot timer on a loop. The handler runs once: with success when the
// time came, with ErrorKind::Cancelled when cancel() was called or the timer
// was set again first. Loop thread only.
class Timer {
 public:
  explicit Timer(EventLoop& loop);
  ~Timer();  // cancels
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void at(TimePoint when, std::function<void(Result<void>)> fn);
  void after(Duration d, std::function<void(Result<void>)> fn) {
    at(Clock::now() + d, std::move(fn));
  }
  void cancel();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs fn on the loop when ctx ends (at once, posted, when it already has),
// until the subscription is dropped; for cancelling work on the loop. Any
// thread may create or drop it; fn runs on the loop's thread and never after
// the subscription was dropped on the loop's thread.
class ContextWatch {
 public:
  ContextWatch() = default;
  ContextWatch(EventLoop& loop, const Context& ctx, std::function<void()> fn);
  ~ContextWatch();
  ContextWatch(ContextWatch&& o) noexcept;
  ContextWatch& operator=(ContextWatch&& o) noexcept;
  void reset();

 private:
  struct State;
  std::shared_ptr<State> st_;
  std::optional<Context> ctx_;  // set while subscribed
  uint64_t token_ = 0;
};

}  // namespace vantik::net
