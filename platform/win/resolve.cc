// The system resolver through GetAddrInfoW.
#include "platform/resolve.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <array>
#include <cstring>

#include "base/format.h"
#include "platform/win/wide.h"

namespace vantik::platform {

namespace {

// Winsock is started once for the life of the process.
bool winsockReady() {
  static const bool ready = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

}  // namespace

Result<std::vector<IPAddr>> detail::blockingLookupIPv4(const std::string& text) {
  auto host = win::toWide(text);
  if (!host.ok()) return Error(format("lookup %q: invalid name", text), ErrorKind::NotFound);
  if (!winsockReady()) return Error(format("lookup %s: Winsock is not available", text));
  ADDRINFOW hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  ADDRINFOW* list = nullptr;
  int rc = ::GetAddrInfoW(host->c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    return Error(format("lookup %s: %s", text, win::systemMessage(static_cast<DWORD>(rc))),
                 rc == WSAHOST_NOT_FOUND ? ErrorKind::NotFound : ErrorKind::None, rc);
  }
  std::vector<IPAddr> out;
  for (const ADDRINFOW* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET || a->ai_addr == nullptr || a->ai_addrlen < sizeof(sockaddr_in)) {
      continue;
    }
    sockaddr_in sin;
    std::memcpy(&sin, a->ai_addr, sizeof sin);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &sin.sin_addr.s_addr, 4);
    out.push_back(IPAddr::from4(b));
  }
  ::FreeAddrInfoW(list);
  if (out.empty()) return Error(format("lookup %s: no IPv4 address", text), ErrorKind::NotFound);
  return out;
}

}  // namespace vantik::platform
