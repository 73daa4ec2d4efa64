#include "platform/win/syslib.h"

#include <string>

namespace vantik::platform::win {

HMODULE loadSystemLibrary(const wchar_t* name) {
  if (name == nullptr || *name == L'\0') return nullptr;
  for (const wchar_t* c = name; *c != L'\0'; ++c) {
    if (*c == L'\\' || *c == L'/' || *c == L':') return nullptr;  // a bare file name only
  }
  HMODULE m = ::LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (m != nullptr || ::GetLastError() != ERROR_INVALID_PARAMETER) return m;
  // A system without the LOAD_LIBRARY_SEARCH_* flags: the full path into the
  // system directory.
  wchar_t dir[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return nullptr;
  std::wstring path(dir, n);
  path += L'\\';
  path += name;
  return ::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

}  // namespace vantik::platform::win
