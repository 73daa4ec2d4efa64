// The system calls under the engine's own IPv4 sockets: exchangeUDP4
// (platform/udp.cc) and dialTCP4 (platform/tcpdial.cc) are written once over
// these; platform/linux/sock4.cc and platform/win/sock4.cc implement them.
// Internal to the platform module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "base/error.h"
#include "platform/endpoint.h"
#include "platform/tcpdial.h"

namespace vantik::platform::detail {

// A socket closed (closeSocket) when its owner goes.
class OwnedSocket {
 public:
  explicit OwnedSocket(NativeSocket s = invalidSocket) : s_(s) {}
  ~OwnedSocket() { closeSocket(s_); }
  OwnedSocket(const OwnedSocket&) = delete;
  OwnedSocket& operator=(const OwnedSocket&) = delete;

  NativeSocket get() const { return s_; }
  NativeSocket release() {
    NativeSocket s = s_;
    s_ = invalidSocket;
    return s;
  }

 private:
  NativeSocket s_;
};

// A non-blocking UDP socket connected to `to`, so that the system passes on
// only datagrams from there. Errors name the failed call ("socket: ...").
Result<NativeSocket> openConnectedUDP4(const IPv4Endpoint& to);
// Sends data as one datagram ("send: ...").
Result<void> sendDatagram(NativeSocket s, std::span<const uint8_t> data);
// Waits at most ms for s to become readable: false when the time passed or a
// signal interrupted the wait ("poll: ...").
Result<bool> waitReadable(NativeSocket s, int64_t ms);
// Reads one waiting datagram into buf: its size, or nothing when none is
// waiting after all ("recv: ..."; a refused earlier datagram reads as an error).
Result<std::optional<size_t>> receiveDatagram(NativeSocket s, std::span<uint8_t> buf);

// A TCP connect in progress: a non-blocking socket with Nagle's algorithm
// off, not inherited by child processes. One thread uses it; the waker it
// hands out may be called from any thread, also after the connect has gone.
class PendingConnect4 {
 public:
  enum class Waited {
    Connected,  // the connect ended: connectError() tells how
    Woken,      // the waker was called
    Again,      // the system woke the wait for nothing: wait again
    Slice,      // the time given passed
  };

  // Creates the socket and starts connecting to `to`.
  static Result<PendingConnect4> start(const IPv4Endpoint& to);

  // Whether the connect completed when it started.
  bool connectedAtOnce() const;
  // A function that ends a wait in progress (or the next one) with Woken.
  Result<std::function<void()>> waker();
  // Waits at most ms for the connect to end or the waker to be called.
  Result<Waited> wait(int64_t ms);
  // The system's code for the connect's failure, 0 when it connected.
  int connectError() const;
  // The connected socket, non-blocking, handed to the caller.
  Result<NativeSocket> finish();

 private:
  struct Native;  // the system's state, in its own file
  struct NativeDeleter {
    void operator()(Native* n) const;
  };
  explicit PendingConnect4(Native* n) : n_(n) {}
  std::unique_ptr<Native, NativeDeleter> n_;
};

}  // namespace vantik::platform::detail
