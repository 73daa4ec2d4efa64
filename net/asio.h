// The Asio types behind the loop, for the networking layer's own sources only:
// nothing outside net/ includes this header.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <thread>

#include "base/error.h"
#include "net/loop.h"

namespace vantik::net {

struct EventLoop::Impl {
  asio::io_context io{1};
  std::atomic<std::thread::id> runner{};
};

inline asio::io_context& ioOf(EventLoop& loop) { return loop.impl().io; }

// Our error for an Asio error code: operation_aborted is ErrorKind::Cancelled,
// eof ErrorKind::Eof, timed_out ErrorKind::Timeout; the native code stays.
Error errorOf(const asio::error_code& ec, std::string_view what);

}  // namespace vantik::net

#include "base/netaddr.h"
#include "net/socket.h"

namespace vantik::net {

struct TcpSocket::Impl {
  explicit Impl(asio::io_context& io) : s(io) {}
  explicit Impl(asio::ip::tcp::socket sock) : s(std::move(sock)) {}
  asio::ip::tcp::socket s;
};

struct UdpSocket::Impl {
  explicit Impl(asio::io_context& io) : s(io) {}
  asio::ip::udp::socket s;
};

asio::ip::address asioAddress(const IPAddr& a);
IPAddr ipOf(const asio::ip::address& a);

}  // namespace vantik::net
