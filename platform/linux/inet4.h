// Pieces shared by the engine's own IPv4 sockets: a descriptor owner and the
// "a.b.c.d:port" address form.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "base/netaddr.h"
#include "base/url.h"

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
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(ip->toUint32());
  return sa;
}

}  // namespace vantik::platform::linuxdetail
