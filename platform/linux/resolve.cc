// The system resolver through getaddrinfo.
#include "platform/resolve.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace vantik::platform {

Result<std::vector<IPAddr>> detail::blockingLookupIPv4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) {
      const int e = errno;
      return Error(format("lookup %s: %s", host, std::strerror(e)), ErrorKind::None, e);
    }
    return Error(format("lookup %s: %s", host, ::gai_strerror(rc)), ErrorKind::None, rc);
  }
  std::vector<IPAddr> out;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET || a->ai_addr == nullptr ||
        a->ai_addrlen < static_cast<socklen_t>(sizeof(sockaddr_in))) {
      continue;
    }
    sockaddr_in sin;
    std::memcpy(&sin, a->ai_addr, sizeof sin);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &sin.sin_addr.s_addr, 4);
    out.push_back(IPAddr::from4(b));
  }
  ::freeaddrinfo(list);
  if (out.empty()) return Error(format("lookup %s: no IPv4 address", host), ErrorKind::NotFound);
  return out;
}

}  // namespace vantik::platform
