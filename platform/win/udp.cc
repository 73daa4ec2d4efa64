#include "platform/udp.h"

#include <winsock2.h>

#include <algorithm>
#include <chrono>
#include <climits>

#include "base/format.h"
#include "platform/oserror.h"
#include "platform/win/winsock.h"

namespace vantik::platform {

Result<std::vector<uint8_t>> exchangeUDP4(
    const Context& ctx, std::string_view server, std::span<const uint8_t> request, Duration limit,
    const std::function<bool(std::span<const uint8_t>)>& accept) {
  auto fail = [&](const Error& cause) {
    return Error::withCause(format("udp %s: %s", server, cause.message()), cause);
  };
  auto sa = win::parseIPv4Address(server);
  if (!sa) return fail(sa.error());
  if (auto e = ctx.err()) return fail(*e);
  if (request.size() > INT_MAX) return fail(osError("send", WSAEMSGSIZE));
  if (auto r = win::startWinsock(); !r) return fail(r.error());
  TimePoint deadline = Clock::now() + limit;
  bool byContext = false;
  if (auto d = ctx.deadline(); d && *d < deadline) {
    deadline = *d;
    byContext = true;
  }

  win::Socket sock(
      ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
  if (!sock.valid()) return fail(osError("socket", ::WSAGetLastError()));
  u_long nonBlocking = 1;
  if (::ioctlsocket(sock.get(), FIONBIO, &nonBlocking) != 0) {
    return fail(osError("ioctlsocket", ::WSAGetLastError()));
  }
  // Connected: the system passes on only datagrams from the server.
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa) != 0) {
    return fail(osError("connect", ::WSAGetLastError()));
  }
  if (::send(sock.get(), reinterpret_cast<const char*>(request.data()),
             static_cast<int>(request.size()), 0) == SOCKET_ERROR) {
    return fail(osError("send", ::WSAGetLastError()));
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
    WSAPOLLFD p{};
    p.fd = sock.get();
    p.events = POLLRDNORM;
    int n = ::WSAPoll(&p, 1, static_cast<INT>(std::min<int64_t>(ms, 50)));
    if (n == SOCKET_ERROR) {
      int err = ::WSAGetLastError();
      if (err == WSAEINTR) continue;
      return fail(osError("poll", err));
    }
    if (n == 0) continue;
    int got =
        ::recv(sock.get(), reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0);
    if (got == SOCKET_ERROR) {
      int err = ::WSAGetLastError();
      if (err == WSAEWOULDBLOCK || err == WSAEINTR) continue;
      // WSAECONNRESET: an ICMP port unreachable came back.
      return fail(osError("recv", err));
    }
    std::span<const uint8_t> dgram(buf.data(), static_cast<size_t>(got));
    if (accept && !accept(dgram)) continue;
    return std::vector<uint8_t>(dgram.begin(), dgram.end());
  }
}

}  // namespace vantik::platform
