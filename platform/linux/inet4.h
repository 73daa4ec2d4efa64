// Pieces shared by the engine's own IPv4 sockets: a descriptor owner and the
// socket address of an "a.b.c.d:port" endpoint.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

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

// The socket address of an endpoint.
inline sockaddr_in socketAddress(const IPv4Endpoint& ep) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(ep.port);
  sa.sin_addr.s_addr = htonl(ep.ip);
  return sa;
}

}  // namespace vantik::platform::linuxdetail
