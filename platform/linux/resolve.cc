// The system resolver through getaddrinfo.
#include "platform/resolve.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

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
    if (a->ai_family == AF_INET && a->ai_addr != nullptr &&
        a->ai_addrlen >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
      detail::addIPv4(out, &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr);
    }
  }
  ::freeaddrinfo(list);
  return detail::lookupFound(host, std::move(out));
}

}  // namespace vantik::platform
