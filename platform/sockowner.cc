#include "platform/sockowner.h"

namespace vantik::platform {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20; }

}  // namespace

bool isWindowsExecutablePath(std::string_view s) {
  if (s.size() < 8) return false;  // "c:\" + one character + ".exe"
  char drive = lower(s[0]);
  if (drive < 'a' || drive > 'z' || s[1] != ':' || s[2] != '\\') return false;
  // The body runs up to the final ".exe"; its characters, and those of the
  // suffix, must all be allowed ones (the suffix is letters and a dot).
  for (char c : s.substr(3, s.size() - 7)) {
    if (isControl(c) || std::string_view("<>\"|?*").find(c) != std::string_view::npos) {
      return false;
    }
  }
  std::string_view ext = s.substr(s.size() - 4);
  return ext[0] == '.' && lower(ext[1]) == 'e' && lower(ext[2]) == 'x' && lower(ext[3]) == 'e';
}

bool isPosixExecutablePath(std::string_view s) {
  if (s.size() < 2 || s[0] != '/' || s.back() == '/') return false;
  for (char c : s) {
    if (isControl(c)) return false;
  }
  return true;
}

}  // namespace vantik::platform
