// Which program owns a socket of this machine: the process lookup behind the
// core's per-application bypass rule.
//
// Linux: socket diagnostics (NETLINK_SOCK_DIAG, INET_DIAG) give the socket's
// inode; /proc/PID/fd finds the process holding it and /proc/PID/exe its
// executable. Windows: the TCP and UDP owner tables (GetExtendedTcpTable,
// GetExtendedUdpTable) give the process id, QueryFullProcessImageNameW its
// image path.
//
// Blocking (reads system tables); any thread. Errors: kind NotFound when no
// socket or process matches, other kinds for failed system calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/netaddr.h"

namespace vantik::platform {

enum class SockProto { Tcp, Udp };

// The executable path of the process owning the socket whose local end is
// local:localPort. For TCP the connection to remote:remotePort is looked for;
// for UDP the socket bound to the local end (or to the wildcard address on
// that port). An IPv4 end also matches a dual-stack IPv6 socket's mapped form.
Result<std::string> socketOwnerPath(SockProto proto, const IPAddr& local, uint16_t localPort,
                                    const IPAddr& remote, uint16_t remotePort);

// Whether a bypass entry names an executable in this platform's form: on
// Windows isWindowsExecutablePath, elsewhere isPosixExecutablePath.
bool isBypassExecutablePath(std::string_view entry);

// Both forms, on every platform.
// A drive-letter path of an executable, compared without regard to case: one
// letter a-z, ":", "\", one or more characters other than < > " | ? * and
// control characters (0 to 31), then ".exe".
bool isWindowsExecutablePath(std::string_view entry);
// An absolute path of a file: "/", then at least one more character, no
// control characters, not ending in "/".
bool isPosixExecutablePath(std::string_view entry);

}  // namespace vantik::platform
