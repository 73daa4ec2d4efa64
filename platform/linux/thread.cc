#include <pthread.h>

#include <string>

#include "platform/thread.h"

namespace vantik::platform {

void setThreadName(std::string_view name) {
  std::string n(name.substr(0, 15));
  (void)::pthread_setname_np(::pthread_self(), n.c_str());
}

}  // namespace vantik::platform
