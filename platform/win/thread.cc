#include <windows.h>

#include "platform/thread.h"
#include "platform/win/syslib.h"
#include "platform/win/wide.h"

namespace vantik::platform {

void setThreadName(std::string_view name) {
  // Windows 10 1607 and later; looked up, as older systems lack it.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set =
      win::systemFunction<SetDescription>(L"kernel32.dll", "SetThreadDescription");
  if (set == nullptr) return;
  auto w = win::toWide(name);
  if (!w.ok()) return;
  (void)set(::GetCurrentThread(), w->c_str());
}

}  // namespace vantik::platform
