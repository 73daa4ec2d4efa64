// The "a.b.c.d:port" address form of the engine's own IPv4 sockets.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace vantik::platform {

struct IPv4Endpoint {
  uint32_t ip = 0;  // host byte order
  uint16_t port = 0;
};

// An IPv4 address in dotted form, a colon and a port (1 to 65535); errors
// read "address ADDRESS: reason".
Result<IPv4Endpoint> parseIPv4Endpoint(std::string_view address);

}  // namespace vantik::platform
