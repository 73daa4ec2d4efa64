#include "platform/tcpdial.h"

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
// After the socket headers: NET_LUID and NET_IFINDEX.
#include <iphlpapi.h>

#include <chrono>
#include <memory>

#include "base/format.h"
#include "platform/oserror.h"
#include "platform/win/syslib.h"
#include "platform/win/wide.h"
#include "platform/win/winsock.h"

namespace vantik::platform {

namespace {

// Milliseconds until t for a wait, at least 0 and below INFINITE.
DWORD waitMillis(TimePoint t) {
  auto left = t - Clock::now();
  if (left <= Duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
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

Result<NativeSocket> dialTCP4(std::string_view address, Duration timeout, const Signal& cancel) {
  auto dialErr = [&](const Error& cause) {
    return Error::withCause(format("dial tcp %s: %s", address, cause.message()), cause);
  };
  auto sa = win::parseIPv4Address(address);
  if (!sa) return dialErr(sa.error());
  if (cancel.raised()) return dialErr(Error("operation was canceled", ErrorKind::Cancelled));
  if (auto r = win::startWinsock(); !r) return dialErr(r.error());

  const TimePoint deadline = Clock::now() + timeout;
  win::Socket sock(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (!sock.valid()) return dialErr(osError("socket", ::WSAGetLastError()));
  BOOL one = TRUE;
  if (::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                   sizeof one) != 0) {
    return dialErr(osError("setsockopt TCP_NODELAY", ::WSAGetLastError()));
  }

  // The connect's completion is signalled on an event, beside the cancel's.
  // Selecting events makes the socket non-blocking.
  WsaEvent connected;
  if (connected.h == WSA_INVALID_EVENT)
    return dialErr(osError("WSACreateEvent", ::WSAGetLastError()));
  if (::WSAEventSelect(sock.get(), connected.h, FD_CONNECT) != 0) {
    return dialErr(osError("WSAEventSelect", ::WSAGetLastError()));
  }
  int soErr = 0;
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa) != 0) {
    int err = ::WSAGetLastError();
    if (err != WSAEWOULDBLOCK) return dialErr(osError("connect", err));

    // The cancel callback may still run after unsubscribe: it keeps the event
    // alive while it may set it.
    auto wake = std::make_shared<win::Handle>(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!*wake) return dialErr(osError("CreateEvent", static_cast<int>(::GetLastError())));
    uint64_t token = cancel.subscribe([wake] { ::SetEvent(wake->get()); });
    Result<void> waited = success();
    for (;;) {
      HANDLE events[2] = {connected.h, wake->get()};
      DWORD w = ::WaitForMultipleObjects(2, events, FALSE, waitMillis(deadline));
      if (w == WAIT_OBJECT_0) {
        WSANETWORKEVENTS ne{};
        if (::WSAEnumNetworkEvents(sock.get(), connected.h, &ne) != 0) {
          waited = osError("WSAEnumNetworkEvents", ::WSAGetLastError());
          break;
        }
        if ((ne.lNetworkEvents & FD_CONNECT) == 0) continue;
        soErr = ne.iErrorCode[FD_CONNECT_BIT];
        break;
      }
      if (w == WAIT_OBJECT_0 + 1) {
        waited = Error("operation was canceled", ErrorKind::Cancelled);
        break;
      }
      if (w == WAIT_FAILED) {
        waited = osError("wait", static_cast<int>(::GetLastError()));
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
  // Detach the event; the socket stays non-blocking.
  if (::WSAEventSelect(sock.get(), nullptr, 0) != 0) {
    return dialErr(osError("WSAEventSelect", ::WSAGetLastError()));
  }
  u_long nonBlocking = 1;
  if (::ioctlsocket(sock.get(), FIONBIO, &nonBlocking) != 0) {
    return dialErr(osError("ioctlsocket", ::WSAGetLastError()));
  }
  return static_cast<NativeSocket>(sock.release());
}

void closeSocket(NativeSocket s) {
  if (s != invalidSocket) ::closesocket(static_cast<SOCKET>(s));
}

}  // namespace vantik::platform

namespace vantik::platform {

Result<void> bindSocketToInterface(NativeSocket s, bool ipv6, std::string_view name) {
  // The interface index of the alias, through the IP Helper calls looked up
  // in the system directory.
  using AliasToLuid = DWORD(WINAPI*)(const wchar_t*, NET_LUID*);
  using LuidToIndex = DWORD(WINAPI*)(const NET_LUID*, NET_IFINDEX*);
  static const auto aliasToLuid =
      win::systemFunction<AliasToLuid>(L"iphlpapi.dll", "ConvertInterfaceAliasToLuid");
  static const auto luidToIndex =
      win::systemFunction<LuidToIndex>(L"iphlpapi.dll", "ConvertInterfaceLuidToIndex");
  const std::string n(name);
  if (aliasToLuid == nullptr || luidToIndex == nullptr) {
    return osError(format("bind to interface %q", n), ERROR_PROC_NOT_FOUND);
  }
  auto wide = win::toWide(n);
  if (!wide) return wide.error();
  NET_LUID luid{};
  NET_IFINDEX index = 0;
  DWORD rc = aliasToLuid(wide->c_str(), &luid);
  if (rc == NO_ERROR) rc = luidToIndex(&luid, &index);
  if (rc != NO_ERROR) {
    Error err = osError(format("bind to interface %q", n), static_cast<int>(rc));
    return Error(err.message(), ErrorKind::NotFound, rc);
  }
  // IP_UNICAST_IF takes the index in network byte order; IPV6_UNICAST_IF in
  // host order.
  DWORD value = ipv6 ? index : htonl(index);
  const int level = ipv6 ? IPPROTO_IPV6 : IPPROTO_IP;
  const int option = ipv6 ? IPV6_UNICAST_IF : IP_UNICAST_IF;
  if (setsockopt(static_cast<SOCKET>(s), level, option, reinterpret_cast<const char*>(&value),
                 sizeof value) != 0) {
    return osError(format("bind to interface %q", n), WSAGetLastError());
  }
  return success();
}

}  // namespace vantik::platform
