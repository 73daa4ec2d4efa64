// The system resolver through GetAddrInfoW.
#include "platform/resolve.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <utility>

#include "base/format.h"
#include "platform/win/wide.h"
#include "platform/win/winsock.h"

namespace vantik::platform {

Result<std::vector<IPAddr>> detail::blockingLookupIPv4(const std::string& text) {
  auto host = win::toWide(text);
  if (!host.ok()) return Error(format("lookup %q: invalid name", text), ErrorKind::NotFound);
  if (!win::startWinsock()) return Error(format("lookup %s: Winsock is not available", text));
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
    if (a->ai_family == AF_INET && a->ai_addr != nullptr && a->ai_addrlen >= sizeof(sockaddr_in)) {
      detail::addIPv4(out, &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr);
    }
  }
  ::FreeAddrInfoW(list);
  return detail::lookupFound(text, std::move(out));
}

}  // namespace vantik::platform
