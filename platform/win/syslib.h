// Libraries of Windows itself, loaded from the system directory only: never
// from the executable's directory, the working directory or PATH, where a
// planted copy could be picked up.
#pragma once

#include <windows.h>

namespace vantik::platform::win {

// Loads the DLL `name` (a bare file name such as L"dnsapi.dll") from the
// system directory. Null when it is not there or cannot be loaded. The module
// stays loaded for the life of the process.
HMODULE loadSystemLibrary(const wchar_t* name);

// The export `symbol` of the system DLL `dll` as a function pointer of type F,
// or null when the DLL or the export is missing.
template <class F>
F systemFunction(const wchar_t* dll, const char* symbol) {
  HMODULE m = loadSystemLibrary(dll);
  if (m == nullptr) return nullptr;
  FARPROC p = ::GetProcAddress(m, symbol);
  if (p == nullptr) return nullptr;
  // Through void(*)(void), the type that converts to and from any function type.
  return reinterpret_cast<F>(reinterpret_cast<void (*)(void)>(p));
}

}  // namespace vantik::platform::win
