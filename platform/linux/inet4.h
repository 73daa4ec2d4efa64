// Pieces shared by the engine's own IPv4 sockets: a descriptor owner and the
// "a.b.c.d:port" address form.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <string_view>

#include "base/error.h"
#include "platform/endpoint.h"

namespace vantik::platform::linuxdetail {

// A descriptor closed when its owner goes; shared through a shared_ptr where a
// callback may still use it after the caller has returned.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// An IPv4 address in dotted form, a colon and a port (1 to 65535).
inline Result<sockaddr_in> parseIPv4Address(std::string_view address) {
  auto ep = parseIPv4Endpoint(address);
  if (!ep) return ep.error();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(ep->port);
  sa.sin_addr.s_addr = htonl(ep->ip);
  return sa;
}

}  // namespace vantik::platform::linuxdetail
