// The tunnel inbound on the core's event loop: a Stack fed from a TUN session
// whenever the device's readable handle fires (receiving until the device is
// empty, one flush per batch), its timers on one loop Timer kept at the
// stack's next poll, and flushes posted when the stack asks for one.
//
// Threads: created, used and destroyed on the loop's thread; the flows it
// hands to the acceptor belong to that thread too. Errors: a session that
// fails for good stops the pump; error() then tells why.
#pragma once

#include <memory>
#include <optional>

#include "base/error.h"
#include "net/loop.h"
#include "net/readwait.h"
#include "platform/tun.h"
#include "proxycore/stack/stack.h"

namespace vantik::proxycore {

class LoopTunPump {
 public:
  // `readable` is the session's wait handle (the TUN descriptor on Linux,
  // Wintun's read-wait event on Windows); the pump waits on a duplicate.
  // Fails when the stack cannot be created or the handle not registered.
  static Result<std::unique_ptr<LoopTunPump>> start(net::EventLoop& loop,
                                                    platform::TunSession& session,
                                                    platform::NativeWaitHandle readable,
                                                    StackOptions options, FlowAcceptor& acceptor);
  // Stops waiting and destroys the stack (open flows see resets).
  ~LoopTunPump();
  LoopTunPump(const LoopTunPump&) = delete;
  LoopTunPump& operator=(const LoopTunPump&) = delete;

  Stack& stack() { return *stack_; }
  const std::optional<Error>& error() const { return error_; }

 private:
  LoopTunPump(net::EventLoop& loop, platform::TunSession& session);
  void arm();
  void onReadable(Result<void> r);
  void pass();
  void armTimer();

  net::EventLoop& loop_;
  platform::TunSession& session_;
  std::unique_ptr<Stack> stack_;
  std::unique_ptr<net::ReadWaiter> waiter_;
  net::Timer timer_;
  std::optional<TimePoint> timerAt_;
  bool flushPosted_ = false;
  std::optional<Error> error_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vantik::proxycore
