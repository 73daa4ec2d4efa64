// A private network namespace for tests and benchmarks that change interfaces,
// addresses and routes without touching the machine's own network.
#pragma once

#include "base/error.h"

namespace vantik::platform {

// Moves the calling thread, and every thread it starts afterwards, into a new
// network namespace that holds only a loopback interface (down). Call it
// before any other thread starts. Needs administrator rights (CAP_SYS_ADMIN on
// Linux); fails where the system has no such namespaces.
Result<void> enterPrivateNetworkNamespace();

// Moves the calling thread, and every thread and child it starts afterwards,
// into a new mount namespace whose mounts neither reach the system's nor see
// its later ones, so that a file system mounted there (a tmpfs over /run, say)
// is this process's own. Same conditions as above.
Result<void> enterPrivateMountNamespace();

}  // namespace vantik::platform
