#include <windows.h>

#include "platform/thread.h"
#include "platform/win/wide.h"

namespace vantik::platform {

void setThreadName(std::string_view name) {
  auto w = win::toWide(name);
  if (!w.ok()) return;
  (void)::SetThreadDescription(::GetCurrentThread(), w->c_str());
}

}  // namespace vantik::platform
