#include <sched.h>
#include <sys/mount.h>

#include <cerrno>

#include "platform/netns.h"
#include "platform/oserror.h"

namespace vantik::platform {

Result<void> enterPrivateNetworkNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) return osError("unshare", errno);
  return success();
}

Result<void> enterPrivateMountNamespace() {
  if (::unshare(CLONE_NEWNS) != 0) return osError("unshare", errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return osError("mount", errno);
  }
  return success();
}

}  // namespace vantik::platform
