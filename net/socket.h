// Owning sockets on an event loop: TCP streams and UDP datagrams. The native
// handle stays inside; transfers complete through handlers on the loop.
//
// Threads: a socket belongs to the loop it was made on and must go before the
// loop does; every call, and every handler, runs on that loop's thread. Destroying or closing a
// socket ends its transfers in progress: their handlers still run once, later, with
// ErrorKind::Cancelled, so a handler must not reach an owner that may be gone
// (hold the owner by a shared pointer).
//
// Errors: the end of a stream is ErrorKind::Eof; cancelled transfers
// ErrorKind::Cancelled; others carry the system's native code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "base/netaddr.h"
#include "net/loop.h"

namespace vantik::net {

using IoHandler = std::function<void(Result<size_t>)>;

class TcpSocket {
 public:
  TcpSocket();  // not open
  ~TcpSocket();
  TcpSocket(TcpSocket&&) noexcept;
  TcpSocket& operator=(TcpSocket&&) noexcept;

  bool isOpen() const;
  // Receives at least one byte into buf (which must stay valid until the
  // handler runs); the handler gets the count. At most one read at a time.
  void readSome(std::span<uint8_t> buf, IoHandler h);
  // Waits until bytes (or the end, or an error) can be read without
  // blocking; then readAvailable takes them. Completes at once for bytes
  // already waiting, also those an earlier readAvailable left behind. At most
  // one wait at a time, not beside a readSome. Holds no buffer while waiting.
  void waitReadable(std::function<void(Result<void>)> h);
  // Takes the bytes that can be read now into buf: their count, 0 when none
  // is waiting; ErrorKind::Eof at the end of the peer's direction.
  Result<size_t> readAvailable(std::span<uint8_t> buf);
  // Sends all of data (valid until the handler runs); the handler gets the
  // count. At most one write at a time.
  void write(std::span<const uint8_t> data, IoHandler h);
  // Ends our direction (TCP FIN after the bytes already written); reading
  // goes on. Call it once no write is in progress. An error when the socket
  // is not open or the system refuses (the peer already reset).
  Result<void> shutdownWrite();
  // Ends the connection abortively (TCP RST, unsent bytes dropped) and closes
  // the socket; transfers in progress end with ErrorKind::Cancelled.
  void reset();
  // Closes the socket; transfers in progress end with ErrorKind::Cancelled.
  void close();
  // The peer's address and port as "a.b.c.d:port" ("[v6]:port"); empty when
  // not connected.
  std::string peer() const;

  struct Impl;
  explicit TcpSocket(std::unique_ptr<Impl> impl);
  Impl* impl() { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};

// A UDP socket bound to an ephemeral port of one address family.
class UdpSocket {
 public:
  // An error when the system refuses a socket.
  static Result<UdpSocket> open(EventLoop& loop, bool ipv6);
  UdpSocket();  // not open
  ~UdpSocket();
  UdpSocket(UdpSocket&&) noexcept;
  UdpSocket& operator=(UdpSocket&&) noexcept;

  bool isOpen() const;
  // Sends one datagram to addr:port (data valid until the handler runs).
  void sendTo(std::span<const uint8_t> data, const IPAddr& addr, uint16_t port, IoHandler h);
  // Receives one datagram into buf; the handler gets its size and the sender.
  struct From {
    IPAddr addr;
    uint16_t port = 0;
  };
  void receiveFrom(std::span<uint8_t> buf, std::function<void(Result<size_t>, From)> h);
  void close();

  struct Impl;

 private:
  explicit UdpSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantik::net
