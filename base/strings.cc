#include "base/strings.h"

#include <algorithm>

#include "base/lowercase_table.h"
#include "base/utf8.h"

namespace vantik {
namespace {

// Length of the white-space character (Unicode White_Space, UTF-8) that s begins
// with, 0 when none.
size_t spaceLen(std::string_view s) {
  if (s.empty()) return 0;
  switch (s[0]) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
      return 1;
    default:
      break;
  }
  if (s.starts_with("\xC2\x85") || s.starts_with("\xC2\xA0")) return 2;  // NEL, NBSP
  if (s.size() < 3) return 0;
  auto b1 = static_cast<unsigned char>(s[1]);
  auto b2 = static_cast<unsigned char>(s[2]);
  if (s.starts_with("\xE1\x9A\x80") || s.starts_with("\xE3\x80\x80")) return 3;  // U+1680, U+3000
  if (static_cast<unsigned char>(s[0]) == 0xE2) {
    if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
      return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    }
    if (b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (size_t n = spaceLen(s)) s.remove_prefix(n);
  while (!s.empty()) {
    size_t n = 0;
    for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
      if (spaceLen(s.substr(s.size() - len)) == len) {
        n = len;
        break;
      }
    }
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string_view trimLine(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string toLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* first = unicase::lowercaseTable;
  const auto* last = first + unicase::lowercaseTableSize;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : static_cast<char>(b));
      ++i;
      continue;
    }
    size_t len;
    const char32_t cp = utf8::decode(s, i, len);
    const auto* m = cp == utf8::kInvalid ? last
                                         : std::lower_bound(first, last, cp,
                                                            [](const unicase::CaseMapping& e,
                                                               char32_t c) { return e.from < c; });
    if (m != last && m->from == cp) {
      utf8::append(out, m->to);
    } else {
      out.append(s.substr(i, len));  // no mapping, or not valid UTF-8: as it is
    }
    i += len;
  }
  return out;
}

}  // namespace vantik
