#include "platform/tcpdial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <memory>

#include "base/format.h"
#include "base/netaddr.h"
#include "base/url.h"
#include "platform/linux/inet4.h"
#include "platform/oserror.h"

namespace vantik::platform {

namespace {

using linuxdetail::Fd;

int pollTimeout(TimePoint t) {
  auto left = t - Clock::now();
  if (left <= Duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace

Result<NativeSocket> dialTCP4(std::string_view address, Duration timeout, const Signal& cancel) {
  auto dialErr = [&](const Error& cause) {
    return Error::withCause(format("dial tcp %s: %s", address, cause.message()), cause);
  };
  auto sa = linuxdetail::parseIPv4Address(address);
  if (!sa) return dialErr(sa.error());
  if (cancel.raised()) return dialErr(Error("operation was canceled", ErrorKind::Cancelled));

  const TimePoint deadline = Clock::now() + timeout;
  Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (sock.fd < 0) return dialErr(osError("socket", errno));
  int one = 1;
  if (::setsockopt(sock.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    return dialErr(osError("setsockopt TCP_NODELAY", errno));
  }

  if (::connect(sock.fd, reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa) != 0) {
    if (errno != EINPROGRESS) return dialErr(osError("connect", errno));

    auto wake = std::make_shared<Fd>(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (wake->fd < 0) return dialErr(osError("eventfd", errno));
    uint64_t token = cancel.subscribe([wake] {
      uint64_t v = 1;
      (void)!::write(wake->fd, &v, sizeof v);
    });
    int soErr = 0;
    Result<void> waited = success();
    for (;;) {
      pollfd fds[2] = {{sock.fd, POLLOUT, 0}, {wake->fd, POLLIN, 0}};
      int n = ::poll(fds, 2, pollTimeout(deadline));
      if (n < 0) {
        if (errno == EINTR) continue;
        waited = osError("poll", errno);
        break;
      }
      if (fds[1].revents != 0) {
        waited = Error("operation was canceled", ErrorKind::Cancelled);
        break;
      }
      if (fds[0].revents != 0) {
        socklen_t len = sizeof soErr;
        if (::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
        break;
      }
      if (Clock::now() >= deadline) {
        waited = Error("i/o timeout", ErrorKind::Timeout);
        break;
      }
    }
    cancel.unsubscribe(token);
    if (!waited) return dialErr(waited.error());
    if (soErr != 0) return dialErr(osError("connect", soErr));
  }
  int fd = sock.fd;
  sock.fd = -1;
  return static_cast<NativeSocket>(fd);
}

void closeSocket(NativeSocket s) {
  if (s >= 0) ::close(static_cast<int>(s));
}

}  // namespace vantik::platform

namespace vantik::platform {

Result<void> bindSocketToInterface(NativeSocket s, bool, std::string_view name) {
  const std::string n(name);
  if (n.empty() || n.size() >= IFNAMSIZ) {
    return Error(format("bind to interface %q: no such interface", n), ErrorKind::NotFound);
  }
  if (setsockopt(static_cast<int>(s), SOL_SOCKET, SO_BINDTODEVICE, n.c_str(),
                 static_cast<socklen_t>(n.size() + 1)) != 0) {
    const int e = errno;
    Error err = osError(format("bind to interface %q", n), e);
    if (e == ENODEV) return Error(err.message(), ErrorKind::NotFound, e);
    return err;
  }
  return success();
}

}  // namespace vantik::platform
