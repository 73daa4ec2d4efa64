// The flows that the tunnel inbound hands upward, and the byte stream shape
// that the relay, the router and the outbounds share.
//
// Threads: a stream or flow belongs to the one loop thread that made it; every
// call and every notification happens on that thread. Notifications are never
// delivered from inside a call on the same object (no re-entrancy): a handler
// may call read, write, shutdownWrite, reset or close, and may destroy the
// object, from inside a notification.
//
// Ownership: whoever receives a flow owns it (unique_ptr). Destroying a stream
// that has not ended is close(). Handlers are not owned; a handler must stay
// alive until it is replaced or the object is destroyed.
//
// Errors: read and write return values. The orderly end of the peer's
// direction is an error of kind Eof; an abortive end (a reset from the peer,
// or the connection lost) is an error for which isReset() is true; a call
// after close() or reset() fails with kind Closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/netaddr.h"

namespace vantik::proxycore {

// An address and port (either family).
struct Endpoint {
  IPAddr addr;
  uint16_t port = 0;

  std::string toString() const;  // "1.2.3.4:80", "[2001:db8::1]:443"
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// The native code of the error that a reset or lost connection reads as.
inline constexpr int64_t streamResetCode = -104;
inline Error resetError(std::string message = "connection reset") {
  return Error(std::move(message), ErrorKind::None, streamResetCode);
}
inline bool isReset(const Error& e) { return e.nativeCode() == streamResetCode; }

// Notifications of a Stream. Both are edge-triggered hints: after one, call
// read (or write) until it returns 0 bytes.
class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  // Bytes, the end of the peer's direction, or a reset may be read now.
  virtual void onReadable() = 0;
  // A write that returned fewer bytes than offered may take more now.
  virtual void onWritable() = 0;
};

// A bidirectional byte stream with back-pressure, non-blocking.
//
// Back-pressure: bytes not yet read stay in the stream's own bounded buffer;
// when it is full the peer is told to stop (for a tunnel TCP flow: the
// application's TCP window closes). Reading makes room again. write() takes
// only what fits and returns that count; 0 means "full now, wait for
// onWritable". No call grows an unbounded queue.
class Stream {
 public:
  virtual ~Stream() = default;

  // Replaces the handler (nullptr: none). If data or an end is already
  // waiting, onReadable follows soon (not from inside this call).
  virtual void setHandler(StreamHandler* handler) = 0;

  // Copies up to buf.size() received bytes into buf. 0 when nothing is
  // waiting (onReadable follows); Eof once the peer ended its direction and
  // every byte was read; a reset error after a reset.
  virtual Result<size_t> read(std::span<uint8_t> buf) = 0;
  // The received bytes at the front of what read() would give, for reading
  // in place: valid until the next call on the stream; empty when none is
  // waiting, after an end or error (read() tells which), or when the stream
  // keeps none in one piece. consume(n) takes the first n of them (n at most
  // their count) as a read of n would.
  virtual std::span<const uint8_t> peek() { return {}; }
  virtual void consume(size_t /*n*/) {}
  // Takes as many bytes of data as fit (copied), possibly 0. Fails after
  // shutdownWrite, reset or close, or when the peer reset.
  virtual Result<size_t> write(std::span<const uint8_t> data) = 0;
  // Room for exactly size bytes behind those already written, to fill in
  // place of a write (no copy): empty when the stream has less room or keeps
  // none in one piece, or when write() would fail (write() then tells). A
  // non-empty room must be followed by commitWrite(n), before any other call
  // on the stream, which takes its first n bytes (n at most size) as a write
  // of them would; 0 takes none.
  virtual std::span<uint8_t> writeRoom(size_t /*size*/) { return {}; }
  virtual void commitWrite(size_t /*n*/) {}
  // Ends our direction after the bytes already written (TCP FIN); reading
  // goes on. Idempotent.
  virtual void shutdownWrite() = 0;
  // Ends both directions abortively (TCP RST); bytes not yet sent are
  // dropped. Idempotent.
  virtual void reset() = 0;
  // Ends both directions in an orderly way: like shutdownWrite, and bytes
  // that still arrive are discarded. Idempotent; the destructor closes.
  virtual void close() = 0;
};

// Where a flow came from.
struct FlowInfo {
  Endpoint source;       // the application's address and port
  Endpoint destination;  // the address and port the application chose
  std::string inboundTag;
};

// A TCP connection that the tunnel inbound accepted (the handshake with the
// application is complete).
class TcpFlow : public Stream {
 public:
  virtual const FlowInfo& info() const = 0;
};

// Notifications of a UdpFlow.
class UdpFlowHandler {
 public:
  virtual ~UdpFlowHandler() = default;
  // Datagrams from the application are waiting: call receive until empty.
  virtual void onDatagrams() = 0;
  // The flow ended (its idle time passed); no datagram is received or sent
  // after it. The owner should destroy the flow. (A flow whose inbound goes
  // away first gets no notice; its calls just fail.)
  virtual void onClosed() = 0;
};

// The datagrams between one application source and one destination (the
// 4-tuple). The flow ends after an idle time with no datagram either way.
class UdpFlow {
 public:
  virtual ~UdpFlow() = default;

  virtual const FlowInfo& info() const = 0;
  // See Stream::setHandler.
  virtual void setHandler(UdpFlowHandler* handler) = 0;

  // Copies the next datagram from the application into buf and returns its
  // length (a longer datagram is cut to buf.size()); 0 when none is waiting
  // (and after the end). A bounded queue holds them: when it is full, new
  // datagrams are dropped, as a network drops them.
  virtual size_t receive(std::span<uint8_t> buf) = 0;
  // Sends a datagram to the application, from the flow's destination or,
  // for a reply from another address (full-cone), from `from`. A datagram
  // larger than the link is fragmented. Fails after the end, or when the
  // datagram is larger than an IP packet can carry.
  virtual Result<void> send(std::span<const uint8_t> datagram) = 0;
  virtual Result<void> sendFrom(const Endpoint& from, std::span<const uint8_t> datagram) = 0;
  // Ends the flow now; idempotent; the destructor closes.
  virtual void close() = 0;
};

// Receives the flows that an inbound accepts; the flows are handed over
// owned. Called on the loop thread, never from inside another call of the
// inbound's owner.
class FlowAcceptor {
 public:
  virtual ~FlowAcceptor() = default;
  virtual void onTcpFlow(std::unique_ptr<TcpFlow> flow) = 0;
  virtual void onUdpFlow(std::unique_ptr<UdpFlow> flow) = 0;
};

}  // namespace vantik::proxycore
