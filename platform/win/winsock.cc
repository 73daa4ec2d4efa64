#include "platform/win/winsock.h"

#include <charconv>
#include <mutex>

#include "base/format.h"
#include "base/netaddr.h"
#include "base/url.h"
#include "platform/oserror.h"

namespace vantik::platform::win {

Result<void> startWinsock() {
  static std::once_flag once;
  static int code = 0;
  std::call_once(once, [] {
    WSADATA data;
    code = ::WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (code != 0) return osError("WSAStartup", code);
  return success();
}

Result<sockaddr_in> parseIPv4Address(std::string_view address) {
  auto hp = splitHostPort(address);
  if (!hp) return Error(format("address %s: %s", address, hp.error().message()));
  auto ip = parseAddr(hp->host);
  if (!ip || !ip->is4()) return Error(format("address %s: not an IPv4 address", address));
  unsigned port = 0;
  const char* b = hp->port.data();
  const char* e = b + hp->port.size();
  auto [end, ec] = std::from_chars(b, e, port);
  if (hp->port.empty() || ec != std::errc() || end != e || port == 0 || port > 65535) {
    return Error(format("address %s: invalid port", address));
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = ::htons(static_cast<u_short>(port));
  sa.sin_addr.s_addr = ::htonl(ip->toUint32());
  return sa;
}

}  // namespace vantik::platform::win
