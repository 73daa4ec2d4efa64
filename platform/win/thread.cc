#include <windows.h>

#include "platform/thread.h"
#include "platform/win/wide.h"

namespace vantik::platform {

void setThreadName(std::string_view name) {
  // SetThreadDescription exists from Windows 10 1607 on and is missing from
  // older import libraries: looked up at run time.
  using SetDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto setDescription = [] {
    HMODULE k = ::GetModuleHandleW(L"kernel32.dll");
    return k == nullptr ? nullptr
                        : reinterpret_cast<SetDescriptionFn>(
                              reinterpret_cast<void*>(::GetProcAddress(k, "SetThreadDescription")));
  }();
  if (setDescription == nullptr) return;
  auto w = win::toWide(name);
  if (!w.ok()) return;
  (void)setDescription(::GetCurrentThread(), w->c_str());
}

}  // namespace vantik::platform
