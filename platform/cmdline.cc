#include "platform/cmdline.h"

namespace vantik::platform {

namespace {

template <class Char>
std::basic_string<Char> quote(std::basic_string_view<Char> arg) {
  constexpr Char special[] = {' ', '\t', '\n', '\v', '"', 0};
  if (!arg.empty() && arg.find_first_of(special) == std::basic_string_view<Char>::npos) {
    return std::basic_string<Char>(arg);
  }
  std::basic_string<Char> out(1, Char('"'));
  size_t slashes = 0;
  for (Char c : arg) {
    if (c == Char('\\')) {
      ++slashes;
      continue;
    }
    out.append(c == Char('"') ? 2 * slashes + 1 : slashes, Char('\\'));
    slashes = 0;
    out.push_back(c);
  }
  out.append(2 * slashes, Char('\\'));
  out.push_back(Char('"'));
  return out;
}

}  // namespace

std::string quoteArgument(std::string_view arg) { return quote(arg); }
std::wstring quoteArgument(std::wstring_view arg) { return quote(arg); }

}  // namespace vantik::platform
