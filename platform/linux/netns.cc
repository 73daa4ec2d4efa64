#include <sched.h>

#include <cerrno>

#include "platform/netns.h"
#include "platform/oserror.h"

namespace vantik::platform {

Result<void> enterPrivateNetworkNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) return osError("unshare", errno);
  return success();
}

}  // namespace vantik::platform
