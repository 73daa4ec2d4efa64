// Outgoing TCP connections made by the engine itself and handed, connected, to
// a library that drives them (the DoH client of DNS-only mode runs TLS over them).
#pragma once

#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace vantik::platform {

// A socket in the system's own type: a descriptor on Linux, a SOCKET on
// Windows, carried in an integer wide enough for both.
using NativeSocket = intptr_t;
inline constexpr NativeSocket invalidSocket = -1;

// Connects a TCP socket to address, an IPv4 address in dotted form, a colon
// and a port ("10.0.0.1:443"), within timeout or until cancel is raised. The
// connected socket is non-blocking, not inherited by child processes and has
// Nagle's algorithm off (TCP_NODELAY). Errors read "dial tcp ADDRESS: cause";
// a passed time limit has ErrorKind::Timeout, a raised cancel
// ErrorKind::Cancelled.
Result<NativeSocket> dialTCP4(std::string_view address, Duration timeout, const Signal& cancel);

// Binds a socket that has not connected yet to the network interface of that
// name (on Linux the kernel's name; on Windows the interface's alias), so that
// its traffic leaves there whatever the routes say. ipv6: the socket's family.
// ErrorKind::NotFound when no interface has that name.
Result<void> bindSocketToInterface(NativeSocket s, bool ipv6, std::string_view name);

// Closes a socket made by dialTCP4.
void closeSocket(NativeSocket s);

}  // namespace vantik::platform
