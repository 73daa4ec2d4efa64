#include "net/socket.h"

#include "base/url.h"
#include "net/asio.h"

namespace vantik::net {

asio::ip::address asioAddress(const IPAddr& a) {
  if (a.is4()) return asio::ip::address_v4(a.as4());
  return asio::ip::address_v6(a.as16());
}

IPAddr ipOf(const asio::ip::address& a) {
  if (a.is_v4()) return IPAddr::from4(a.to_v4().to_bytes());
  return IPAddr::from16(a.to_v6().to_bytes());
}

// ---- TcpSocket ----

TcpSocket::TcpSocket() = default;
TcpSocket::TcpSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpSocket::~TcpSocket() { close(); }
TcpSocket::TcpSocket(TcpSocket&&) noexcept = default;
TcpSocket& TcpSocket::operator=(TcpSocket&& o) noexcept {
  if (this != &o) {
    close();
    impl_ = std::move(o.impl_);
  }
  return *this;
}

bool TcpSocket::isOpen() const { return impl_ && impl_->s.is_open(); }

void TcpSocket::readSome(std::span<uint8_t> buf, IoHandler h) {
  if (!isOpen()) {
    h(Error("read: socket closed", ErrorKind::Closed));
    return;
  }
  impl_->s.async_read_some(asio::buffer(buf.data(), buf.size()),
                           [h = std::move(h)](const asio::error_code& ec, size_t n) {
                             if (ec) {
                               h(errorOf(ec, "read"));
                             } else {
                               h(n);
                             }
                           });
}

void TcpSocket::waitReadable(std::function<void(Result<void>)> h) {
  if (!isOpen()) {
    h(Error("wait: socket closed", ErrorKind::Closed));
    return;
  }
  impl_->s.async_wait(asio::ip::tcp::socket::wait_read,
                      [h = std::move(h)](const asio::error_code& ec) {
                        if (ec) {
                          h(errorOf(ec, "wait"));
                        } else {
                          h(success());
                        }
                      });
}

Result<size_t> TcpSocket::readAvailable(std::span<uint8_t> buf) {
  if (!isOpen()) return Error("read: socket closed", ErrorKind::Closed);
  asio::error_code ec;
  if (!impl_->s.non_blocking()) impl_->s.non_blocking(true, ec);
  size_t n = impl_->s.read_some(asio::buffer(buf.data(), buf.size()), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return size_t{0};
  if (ec) return errorOf(ec, "read");
  return n;
}

void TcpSocket::write(std::span<const uint8_t> data, IoHandler h) {
  if (!isOpen()) {
    h(Error("write: socket closed", ErrorKind::Closed));
    return;
  }
  asio::async_write(impl_->s, asio::buffer(data.data(), data.size()),
                    [h = std::move(h)](const asio::error_code& ec, size_t n) {
                      if (ec) {
                        h(errorOf(ec, "write"));
                      } else {
                        h(n);
                      }
                    });
}

Result<void> TcpSocket::shutdownWrite() {
  if (!isOpen()) return Error("shutdown: socket closed", ErrorKind::Closed);
  asio::error_code ec;
  impl_->s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) return errorOf(ec, "shutdown");
  return success();
}

void TcpSocket::reset() {
  if (!isOpen()) return;
  asio::error_code ec;
  // A zero linger time makes the close send a reset.
  impl_->s.set_option(asio::socket_base::linger(true, 0), ec);
  impl_->s.close(ec);
}

void TcpSocket::close() {
  if (!impl_) return;
  asio::error_code ec;
  impl_->s.close(ec);  // a failing close leaves nothing to do
}

std::string TcpSocket::peer() const {
  if (!isOpen()) return {};
  asio::error_code ec;
  auto ep = impl_->s.remote_endpoint(ec);
  if (ec) return {};
  return joinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

// ---- UdpSocket ----

UdpSocket::UdpSocket() = default;
UdpSocket::UdpSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UdpSocket::~UdpSocket() { close(); }
UdpSocket::UdpSocket(UdpSocket&&) noexcept = default;
UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
  if (this != &o) {
    close();
    impl_ = std::move(o.impl_);
  }
  return *this;
}

Result<UdpSocket> UdpSocket::open(EventLoop& loop, bool ipv6) {
  auto impl = std::make_unique<Impl>(ioOf(loop));
  asio::error_code ec;
  impl->s.open(ipv6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
  if (!ec) {
    impl->s.bind(asio::ip::udp::endpoint(ipv6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), 0), ec);
  }
  if (ec) return errorOf(ec, "udp socket");
  return UdpSocket(std::move(impl));
}

bool UdpSocket::isOpen() const { return impl_ && impl_->s.is_open(); }

void UdpSocket::sendTo(std::span<const uint8_t> data, const IPAddr& addr, uint16_t port,
                       IoHandler h) {
  if (!isOpen()) {
    h(Error("send: socket closed", ErrorKind::Closed));
    return;
  }
  impl_->s.async_send_to(asio::buffer(data.data(), data.size()),
                         asio::ip::udp::endpoint(asioAddress(addr), port),
                         [h = std::move(h)](const asio::error_code& ec, size_t n) {
                           if (ec) {
                             h(errorOf(ec, "send"));
                           } else {
                             h(n);
                           }
                         });
}

void UdpSocket::receiveFrom(std::span<uint8_t> buf, std::function<void(Result<size_t>, From)> h) {
  if (!isOpen()) {
    h(Error("receive: socket closed", ErrorKind::Closed), From{});
    return;
  }
  // The sender's endpoint lives with the handler: the socket may be gone
  // when a completed receive's handler runs.
  auto from = std::make_shared<asio::ip::udp::endpoint>();
  impl_->s.async_receive_from(asio::buffer(buf.data(), buf.size()), *from,
                              [from, h = std::move(h)](const asio::error_code& ec, size_t n) {
                                if (ec) {
                                  h(errorOf(ec, "receive"), From{});
                                  return;
                                }
                                h(n, From{ipOf(from->address()), from->port()});
                              });
}

void UdpSocket::close() {
  if (!impl_) return;
  asio::error_code ec;
  impl_->s.close(ec);
}

}  // namespace vantik::net
