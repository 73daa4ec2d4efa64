// Winsock for the Windows implementations: started once for the process.
#pragma once

#include <winsock2.h>

#include "base/error.h"
#include "platform/endpoint.h"

namespace vantik::platform::win {

// Calls WSAStartup (version 2.2) the first time; later calls return its
// outcome. Winsock stays started for the life of the process.
Result<void> startWinsock();

// The socket address of an endpoint.
sockaddr_in socketAddress(const IPv4Endpoint& ep);

// A socket closed on destruction.
class Socket {
 public:
  explicit Socket(SOCKET s = INVALID_SOCKET) : s_(s) {}
  ~Socket() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  SOCKET get() const { return s_; }
  bool valid() const { return s_ != INVALID_SOCKET; }
  SOCKET release() {
    SOCKET s = s_;
    s_ = INVALID_SOCKET;
    return s;
  }

 private:
  SOCKET s_;
};

}  // namespace vantik::platform::win
