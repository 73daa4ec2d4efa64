// Small text helpers shared across the engine.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantik {

// s without leading and trailing white space (every Unicode White_Space
// character, in UTF-8), as the provider's tools trim keys before signing them.
std::string_view trimSpace(std::string_view s);

// s without leading blanks (space, tab) and without trailing blanks and line
// ends (CR, LF): a line of a header block or a configuration file.
std::string_view trimLine(std::string_view s);

// s with ASCII letters in lower case; other bytes unchanged.
std::string toLowerAscii(std::string_view s);

// s (UTF-8) with every character that has a simple lower-case mapping in
// Unicode replaced by it ("Ä" -> "ä", "Σ" -> "σ", "İ" -> "i"); other
// characters, and bytes that are not valid UTF-8, unchanged.
std::string toLowerUnicode(std::string_view s);

}  // namespace vantik
