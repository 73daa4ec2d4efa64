// Socket calls of dialTCP4's callers on Linux: closing and interface binding.
#include "platform/tcpdial.h"

#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/format.h"
#include "platform/oserror.h"

namespace vantik::platform {

void closeSocket(NativeSocket s) {
  if (s >= 0) ::close(static_cast<int>(s));
}

Result<void> bindSocketToInterface(NativeSocket s, bool, std::string_view name) {
  const std::string n(name);
  if (n.empty() || n.size() >= IFNAMSIZ) {
    return Error(format("bind to interface %q: no such interface", n), ErrorKind::NotFound);
  }
  if (setsockopt(static_cast<int>(s), SOL_SOCKET, SO_BINDTODEVICE, n.c_str(),
                 static_cast<socklen_t>(n.size() + 1)) != 0) {
    const int e = errno;
    Error err = osError(format("bind to interface %q", n), e);
    if (e == ENODEV) return Error(err.message(), ErrorKind::NotFound, e);
    return err;
  }
  return success();
}

}  // namespace vantik::platform
