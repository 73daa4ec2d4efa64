#include "base/threadname.h"

#include <atomic>

namespace vantik {

namespace {
std::atomic<ThreadNamer> gNamer{nullptr};
}  // namespace

void setThreadNamer(ThreadNamer namer) { gNamer.store(namer); }

void nameThisThread(std::string_view name) {
  if (ThreadNamer n = gNamer.load()) n(name);
}

}  // namespace vantik
