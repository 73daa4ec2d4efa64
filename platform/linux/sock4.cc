// The engine's own IPv4 sockets on Linux: descriptors, poll and an eventfd to
// wake a connect's wait.
#include "platform/sock4.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "base/format.h"
#include "platform/linux/inet4.h"
#include "platform/oserror.h"

namespace vantik::platform {

using linuxdetail::Fd;
using linuxdetail::socketAddress;

namespace {

int pollMillis(int64_t ms) { return ms > INT_MAX ? INT_MAX : static_cast<int>(ms); }

}  // namespace

Result<NativeSocket> detail::openConnectedUDP4(const IPv4Endpoint& to) {
  Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP));
  if (sock.fd < 0) return osError("socket", errno);
  const sockaddr_in sa = socketAddress(to);
  if (::connect(sock.fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return osError("connect", errno);
  }
  int fd = sock.fd;
  sock.fd = -1;
  return static_cast<NativeSocket>(fd);
}

Result<void> detail::sendDatagram(NativeSocket s, std::span<const uint8_t> data) {
  if (::send(static_cast<int>(s), data.data(), data.size(), MSG_NOSIGNAL) < 0) {
    return osError("send", errno);
  }
  return success();
}

Result<bool> detail::waitReadable(NativeSocket s, int64_t ms) {
  pollfd p{static_cast<int>(s), POLLIN, 0};
  int n = ::poll(&p, 1, pollMillis(ms));
  if (n < 0) {
    if (errno == EINTR) return false;
    return osError("poll", errno);
  }
  return n > 0;
}

Result<std::optional<size_t>> detail::receiveDatagram(NativeSocket s, std::span<uint8_t> buf) {
  ssize_t got = ::recv(static_cast<int>(s), buf.data(), buf.size(), 0);
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::optional<size_t>();
    // ECONNREFUSED: an ICMP port unreachable came back.
    return osError("recv", errno);
  }
  return std::optional<size_t>(static_cast<size_t>(got));
}

struct detail::PendingConnect4::Native {
  Fd sock{-1};
  bool atOnce = false;
  std::shared_ptr<Fd> wake;  // an eventfd, kept alive by the waker
  int soErr = 0;
};

void detail::PendingConnect4::NativeDeleter::operator()(Native* n) const { delete n; }

Result<detail::PendingConnect4> detail::PendingConnect4::start(const IPv4Endpoint& to) {
  auto n = std::make_unique<Native>();
  n->sock.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (n->sock.fd < 0) return osError("socket", errno);
  int one = 1;
  if (::setsockopt(n->sock.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    return osError("setsockopt TCP_NODELAY", errno);
  }
  const sockaddr_in sa = socketAddress(to);
  if (::connect(n->sock.fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
    n->atOnce = true;
  } else if (errno != EINPROGRESS) {
    return osError("connect", errno);
  }
  return PendingConnect4(n.release());
}

bool detail::PendingConnect4::connectedAtOnce() const { return n_->atOnce; }

Result<std::function<void()>> detail::PendingConnect4::waker() {
  n_->wake = std::make_shared<Fd>(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (n_->wake->fd < 0) return osError("eventfd", errno);
  return std::function<void()>([wake = n_->wake] {
    uint64_t v = 1;
    (void)!::write(wake->fd, &v, sizeof v);
  });
}

Result<detail::PendingConnect4::Waited> detail::PendingConnect4::wait(int64_t ms) {
  pollfd fds[2] = {{n_->sock.fd, POLLOUT, 0}, {n_->wake->fd, POLLIN, 0}};
  int n = ::poll(fds, 2, pollMillis(ms));
  if (n < 0) {
    if (errno == EINTR) return Waited::Again;
    return osError("poll", errno);
  }
  if (fds[1].revents != 0) return Waited::Woken;
  if (fds[0].revents != 0) {
    socklen_t len = sizeof n_->soErr;
    if (::getsockopt(n_->sock.fd, SOL_SOCKET, SO_ERROR, &n_->soErr, &len) != 0) n_->soErr = errno;
    return Waited::Connected;
  }
  return Waited::Slice;
}

int detail::PendingConnect4::connectError() const { return n_->soErr; }

Result<NativeSocket> detail::PendingConnect4::finish() {
  int fd = n_->sock.fd;
  n_->sock.fd = -1;
  return static_cast<NativeSocket>(fd);
}

}  // namespace vantik::platform
