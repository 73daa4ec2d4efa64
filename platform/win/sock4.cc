// The engine's own IPv4 sockets on Windows: Winsock sockets, WSAPoll, and
// event objects for a connect's wait and its wake-up.
#include "platform/sock4.h"

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>

#include "platform/oserror.h"
#include "platform/win/wide.h"
#include "platform/win/winsock.h"

namespace vantik::platform {

namespace {

// Milliseconds for a wait, below INFINITE.
DWORD waitMillis(int64_t ms) {
  return ms >= static_cast<int64_t>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
}

// A Winsock event object closed on destruction.
struct WsaEvent {
  WSAEVENT h = ::WSACreateEvent();
  ~WsaEvent() {
    if (h != WSA_INVALID_EVENT) ::WSACloseEvent(h);
  }
  WsaEvent() = default;
  WsaEvent(const WsaEvent&) = delete;
  WsaEvent& operator=(const WsaEvent&) = delete;
};

}  // namespace

Result<NativeSocket> detail::openConnectedUDP4(const IPv4Endpoint& to) {
  if (auto r = win::startWinsock(); !r) return r.error();
  win::Socket sock(
      ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
  if (!sock.valid()) return osError("socket", ::WSAGetLastError());
  u_long nonBlocking = 1;
  if (::ioctlsocket(sock.get(), FIONBIO, &nonBlocking) != 0) {
    return osError("ioctlsocket", ::WSAGetLastError());
  }
  const sockaddr_in sa = win::socketAddress(to);
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return osError("connect", ::WSAGetLastError());
  }
  return static_cast<NativeSocket>(sock.release());
}

Result<void> detail::sendDatagram(NativeSocket s, std::span<const uint8_t> data) {
  if (data.size() > INT_MAX) return osError("send", WSAEMSGSIZE);
  if (::send(static_cast<SOCKET>(s), reinterpret_cast<const char*>(data.data()),
             static_cast<int>(data.size()), 0) == SOCKET_ERROR) {
    return osError("send", ::WSAGetLastError());
  }
  return success();
}

Result<bool> detail::waitReadable(NativeSocket s, int64_t ms) {
  WSAPOLLFD p{};
  p.fd = static_cast<SOCKET>(s);
  p.events = POLLRDNORM;
  int n = ::WSAPoll(&p, 1, static_cast<INT>(ms > INT_MAX ? INT_MAX : ms));
  if (n == SOCKET_ERROR) {
    int err = ::WSAGetLastError();
    if (err == WSAEINTR) return false;
    return osError("poll", err);
  }
  return n > 0;
}

Result<std::optional<size_t>> detail::receiveDatagram(NativeSocket s, std::span<uint8_t> buf) {
  int got = ::recv(static_cast<SOCKET>(s), reinterpret_cast<char*>(buf.data()),
                   static_cast<int>(buf.size() > INT_MAX ? INT_MAX : buf.size()), 0);
  if (got == SOCKET_ERROR) {
    int err = ::WSAGetLastError();
    if (err == WSAEWOULDBLOCK || err == WSAEINTR) return std::optional<size_t>();
    // WSAECONNRESET: an ICMP port unreachable came back.
    return osError("recv", err);
  }
  return std::optional<size_t>(static_cast<size_t>(got));
}

struct detail::PendingConnect4::Native {
  explicit Native(SOCKET s) : sock(s) {}
  win::Socket sock;
  // The connect's completion is signalled on an event, beside the waker's.
  WsaEvent connected;
  bool atOnce = false;
  // The waker may still run after the wait has ended: it keeps its event
  // alive while it may set it.
  std::shared_ptr<win::Handle> wake;
  int soErr = 0;
};

void detail::PendingConnect4::NativeDeleter::operator()(Native* n) const { delete n; }

Result<detail::PendingConnect4> detail::PendingConnect4::start(const IPv4Endpoint& to) {
  if (auto r = win::startWinsock(); !r) return r.error();
  auto n = std::make_unique<Native>(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                                 WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (!n->sock.valid()) return osError("socket", ::WSAGetLastError());
  BOOL one = TRUE;
  if (::setsockopt(n->sock.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                   sizeof one) != 0) {
    return osError("setsockopt TCP_NODELAY", ::WSAGetLastError());
  }
  // Selecting events makes the socket non-blocking.
  if (n->connected.h == WSA_INVALID_EVENT) return osError("WSACreateEvent", ::WSAGetLastError());
  if (::WSAEventSelect(n->sock.get(), n->connected.h, FD_CONNECT) != 0) {
    return osError("WSAEventSelect", ::WSAGetLastError());
  }
  const sockaddr_in sa = win::socketAddress(to);
  if (::connect(n->sock.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
    n->atOnce = true;
  } else if (int err = ::WSAGetLastError(); err != WSAEWOULDBLOCK) {
    return osError("connect", err);
  }
  return PendingConnect4(n.release());
}

bool detail::PendingConnect4::connectedAtOnce() const { return n_->atOnce; }

Result<std::function<void()>> detail::PendingConnect4::waker() {
  n_->wake = std::make_shared<win::Handle>(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!*n_->wake) return osError("CreateEvent", static_cast<int>(::GetLastError()));
  return std::function<void()>([wake = n_->wake] { ::SetEvent(wake->get()); });
}

Result<detail::PendingConnect4::Waited> detail::PendingConnect4::wait(int64_t ms) {
  HANDLE events[2] = {n_->connected.h, n_->wake->get()};
  DWORD w = ::WaitForMultipleObjects(2, events, FALSE, waitMillis(ms));
  if (w == WAIT_OBJECT_0) {
    WSANETWORKEVENTS ne{};
    if (::WSAEnumNetworkEvents(n_->sock.get(), n_->connected.h, &ne) != 0) {
      return osError("WSAEnumNetworkEvents", ::WSAGetLastError());
    }
    if ((ne.lNetworkEvents & FD_CONNECT) == 0) return Waited::Again;
    n_->soErr = ne.iErrorCode[FD_CONNECT_BIT];
    return Waited::Connected;
  }
  if (w == WAIT_OBJECT_0 + 1) return Waited::Woken;
  if (w == WAIT_FAILED) return osError("wait", static_cast<int>(::GetLastError()));
  return Waited::Slice;
}

int detail::PendingConnect4::connectError() const { return n_->soErr; }

Result<NativeSocket> detail::PendingConnect4::finish() {
  // Detach the event; the socket stays non-blocking.
  if (::WSAEventSelect(n_->sock.get(), nullptr, 0) != 0) {
    return osError("WSAEventSelect", ::WSAGetLastError());
  }
  u_long nonBlocking = 1;
  if (::ioctlsocket(n_->sock.get(), FIONBIO, &nonBlocking) != 0) {
    return osError("ioctlsocket", ::WSAGetLastError());
  }
  return static_cast<NativeSocket>(n_->sock.release());
}

}  // namespace vantik::platform
