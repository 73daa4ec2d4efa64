// Waiting on several sockets at once, with a wake-up that other threads can
// send: the event loop of a client that drives its own connections (the DoH
// client of DNS-only mode).
#pragma once

#include <memory>
#include <span>

#include "base/context.h"
#include "base/error.h"
#include "platform/tcpdial.h"

namespace vantik::platform {

class SocketPoller {
 public:
  struct Item {
    NativeSocket socket = invalidSocket;
    bool read = false;   // wait until data (or the end of the stream) can be read
    bool write = false;  // wait until there is room to write
    // Results of wait(). An error or a hang-up on the socket sets both.
    bool readable = false;
    bool writable = false;
  };

  virtual ~SocketPoller() = default;

  // Wakes the wait in progress, or the next one when none is; any thread.
  virtual void wake() = 0;
  // Waits until one of the items is ready, wake() has been called since the
  // previous wait began, or limit passes. One thread waits at a time.
  virtual Result<void> wait(std::span<Item> items, Duration limit) = 0;
};

Result<std::unique_ptr<SocketPoller>> newSocketPoller();

// Non-blocking transfers on a connected socket made by dialTCP4. sendSome
// sends what the socket takes of data, 0 bytes when it has no room now; it
// never raises a signal for a connection the peer has closed. recvSome
// receives up to n bytes, 0 when nothing is waiting; the end of the stream is
// an error of kind Eof.
Result<size_t> sendSome(NativeSocket s, const void* data, size_t n);
Result<size_t> recvSome(NativeSocket s, void* buf, size_t n);

// A handle that can be waited on for readiness, in the system's own type: a
// file descriptor on Linux, a HANDLE of an event on Windows.
using NativeWaitHandle = intptr_t;

// A second handle to the same object, not inherited by child processes, for
// an owner that closes its own copy (the event loop's waiter).
Result<NativeWaitHandle> duplicateWaitHandle(NativeWaitHandle h);

}  // namespace vantik::platform
