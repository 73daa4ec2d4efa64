// Text and error helpers shared by the Windows implementations: UTF-8 <-> UTF-16
// for the wide ("W") system calls, the system's message text for a Win32 error
// code, and an owned handle.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace vantik::platform::win {

// UTF-8 to UTF-16. Fails on bytes that are not UTF-8; a NUL stays a NUL.
Result<std::wstring> toWide(std::string_view text);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string fromWide(std::wstring_view text);

// The system's text for a Win32 error code, without the trailing line break
// ("Access is denied."), or "Windows error N" when the system has none.
std::string systemMessage(DWORD code);
// An error whose message is exactly systemMessage(code), with the code as its
// native code; ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND are of kind NotFound.
Error systemError(DWORD code);
// ErrorKind::NotFound for the codes that mean "does not exist", None otherwise.
ErrorKind kindOf(DWORD code);

// A kernel handle closed on destruction. Holds nullptr or a valid handle, never
// INVALID_HANDLE_VALUE.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset(HANDLE h = nullptr) {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace vantik::platform::win
