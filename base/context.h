// One-shot signals and cancellable contexts.
//
// A Signal is raised once and stays raised; any number of threads may wait on
// it, alone or together with other signals (waitAny). A Context is a
// cancellable scope with an optional deadline: cancelling a context cancels its
// children, and a deadline cancels it when it passes. Every blocking step of
// the engine takes a Context and returns soon after it is cancelled.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"

namespace vantik {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;

class Signal {
 public:
  Signal();  // a new, unraised signal

  // Raises the signal; later calls do nothing. Returns true for the call that raised it.
  bool raise() const;
  bool raised() const;

  // Waits until raised, or until the time limit; true when raised.
  void wait() const;
  bool waitFor(Duration d) const;
  bool waitUntil(TimePoint t) const;

  // Runs fn once when the signal is raised (at once, on this thread, if it already is).
  // Returns a token for unsubscribe; fn must not block.
  uint64_t subscribe(std::function<void()> fn) const;
  void unsubscribe(uint64_t token) const;

  bool operator==(const Signal& o) const { return s_ == o.s_; }

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// Waits until one of the signals is raised or the deadline passes. Returns the
// index of a raised signal (the lowest if several are), or -1 at the deadline.
int waitAny(const std::vector<Signal>& signals, std::optional<TimePoint> deadline = std::nullopt);

class Context {
 public:
  // The root context: never cancelled, no deadline.
  static Context background();

  bool cancelled() const { return done_.raised(); }
  const Signal& done() const { return done_; }
  // Why the context ended: ErrorKind::Cancelled ("context canceled") or
  // ErrorKind::DeadlineExceeded ("context deadline exceeded"); none while live.
  std::optional<Error> err() const;
  std::optional<TimePoint> deadline() const;

  struct State;  // defined in context.cc

 private:
  friend struct ContextAccess;
  Context(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
  Signal done_;
};

// Cancels its context when called; safe to call more than once and from any thread.
using CancelFunc = std::function<void()>;

struct CancelableContext {
  Context ctx;
  CancelFunc cancel;
};

CancelableContext withCancel(const Context& parent);
CancelableContext withDeadline(const Context& parent, TimePoint deadline);
CancelableContext withTimeout(const Context& parent, Duration d);

// Waits the duration unless the context is cancelled first; true when the whole
// duration passed.
bool sleepCtx(const Context& ctx, Duration d);

}  // namespace vantik
