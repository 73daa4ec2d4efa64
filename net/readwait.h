// Waiting on the loop until a native handle is readable: a file descriptor
// that polls readable on Linux (the TUN device), an event that is signalled on
// Windows (Wintun's read-wait event). For pumping a packet device on the loop.
//
// Threads: the loop's thread only; the handler runs there. The waiter keeps a
// duplicate of the handle; the caller keeps and closes its own.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "net/loop.h"
#include "platform/poller.h"

namespace vantik::net {

class ReadWaiter {
 public:
  // An error when the handle cannot be duplicated or registered.
  static Result<std::unique_ptr<ReadWaiter>> open(EventLoop& loop, platform::NativeWaitHandle h);
  virtual ~ReadWaiter() = default;
  // Runs h once when the handle is readable (success), when cancel() is
  // called or the waiter destroyed (ErrorKind::Cancelled), or on an error. One
  // wait at a time.
  virtual void wait(std::function<void(Result<void>)> h) = 0;
  virtual void cancel() = 0;
};

}  // namespace vantik::net
