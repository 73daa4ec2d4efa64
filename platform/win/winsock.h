// Winsock for the Windows implementations: started once for the process.
#pragma once

#include <winsock2.h>

#include <string_view>

#include "base/error.h"

namespace vantik::platform::win {

// Calls WSAStartup (version 2.2) the first time; later calls return its
// outcome. Winsock stays started for the life of the process.
Result<void> startWinsock();

// An IPv4 address in dotted form, a colon and a port (1 to 65535) as a socket
// address; errors read "address ADDRESS: reason".
Result<sockaddr_in> parseIPv4Address(std::string_view address);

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
