#include "platform/win/winsock.h"

#include <mutex>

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

sockaddr_in socketAddress(const IPv4Endpoint& ep) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = ::htons(ep.port);
  sa.sin_addr.s_addr = ::htonl(ep.ip);
  return sa;
}

}  // namespace vantik::platform::win
