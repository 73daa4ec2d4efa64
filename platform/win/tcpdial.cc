// Socket calls of dialTCP4's callers on Windows: closing and interface binding.
#include "platform/tcpdial.h"

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
// After the socket headers: NET_LUID and NET_IFINDEX.
#include <iphlpapi.h>

#include <string>

#include "base/format.h"
#include "platform/oserror.h"
#include "platform/win/syslib.h"
#include "platform/win/wide.h"

namespace vantik::platform {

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
