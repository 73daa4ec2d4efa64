#include "platform/udp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/url.h"
#include "platform/linux/inet4.h"
#include "platform/oserror.h"

namespace vantik::platform {

using linuxdetail::Fd;

Result<std::vector<uint8_t>> exchangeUDP4(
    const Context& ctx, std::string_view server, std::span<const uint8_t> request, Duration limit,
    const std::function<bool(std::span<const uint8_t>)>& accept) {
  auto fail = [&](const Error& cause) {
    return Error::withCause(format("udp %s: %s", server, cause.message()), cause);
  };
  auto sa = linuxdetail::parseIPv4Address(server);
  if (!sa) return fail(sa.error());
  if (auto e = ctx.err()) return fail(*e);
  TimePoint deadline = Clock::now() + limit;
  bool byContext = false;
  if (auto d = ctx.deadline(); d && *d < deadline) {
    deadline = *d;
    byContext = true;
  }

  Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP));
  if (sock.fd < 0) return fail(osError("socket", errno));
  // Connected: the kernel passes on only datagrams from the server.
  if (::connect(sock.fd, reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa) != 0) {
    return fail(osError("connect", errno));
  }
  if (::send(sock.fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
    return fail(osError("send", errno));
  }
  std::vector<uint8_t> buf(65536);
  for (;;) {
    if (auto e = ctx.err()) return fail(*e);
    auto left = deadline - Clock::now();
    if (left <= Duration::zero()) {
      if (byContext) return fail(Error("context deadline exceeded", ErrorKind::DeadlineExceeded));
      return fail(Error("i/o timeout", ErrorKind::Timeout));
    }
    // Short slices, so that a cancelled context ends the wait soon.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd p{sock.fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(ms, 50)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(osError("poll", errno));
    }
    if (n == 0) continue;
    ssize_t got = ::recv(sock.fd, buf.data(), buf.size(), 0);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      // ECONNREFUSED: an ICMP port unreachable came back.
      return fail(osError("recv", errno));
    }
    std::span<const uint8_t> dgram(buf.data(), static_cast<size_t>(got));
    if (accept && !accept(dgram)) continue;
    return std::vector<uint8_t>(dgram.begin(), dgram.end());
  }
}

}  // namespace vantik::platform
