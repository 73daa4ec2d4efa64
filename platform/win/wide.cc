#include "platform/win/wide.h"

#include <climits>

#include "base/format.h"

namespace vantik::platform::win {

Result<std::wstring> toWide(std::string_view text) {
  if (text.empty()) return std::wstring();
  if (text.size() > INT_MAX)
    return Error("text too long", ErrorKind::None, ERROR_INVALID_PARAMETER);
  const int in = static_cast<int>(text.size());
  int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), in, nullptr, 0);
  if (n <= 0) return Error("text is not UTF-8", ErrorKind::None, ERROR_NO_UNICODE_TRANSLATION);
  std::wstring out(static_cast<size_t>(n), L'\0');
  n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), in, out.data(), n);
  if (n <= 0) return Error("text is not UTF-8", ErrorKind::None, ERROR_NO_UNICODE_TRANSLATION);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string fromWide(std::wstring_view text) {
  if (text.empty() || text.size() > INT_MAX / 3) return std::string();
  const int in = static_cast<int>(text.size());
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), in, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), in, out.data(), n, nullptr, nullptr);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::string systemMessage(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) text = fromWide(std::wstring_view(buf, n));
  if (buf != nullptr) ::LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) text = format("Windows error %d", static_cast<uint64_t>(code));
  return text;
}

ErrorKind kindOf(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ErrorKind::NotFound;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
    case ERROR_OBJECT_ALREADY_EXISTS:
      return ErrorKind::AlreadyExists;
    case ERROR_PROC_NOT_FOUND:
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
      return ErrorKind::Unsupported;
    default:
      return ErrorKind::None;
  }
}

Error systemError(DWORD code) { return Error(systemMessage(code), kindOf(code), code); }

}  // namespace vantik::platform::win
