// Base64 (RFC 4648) in the standard and URL-safe alphabets, with or without
// "=" padding. Decoding skips CR and LF anywhere in the text and accepts
// non-zero unused bits in the last character.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vantik::base64 {

enum class Alphabet { Standard, UrlSafe };

// Padded decoding requires a length that is a multiple of four with correct
// padding; unpadded decoding refuses any "=".
Result<std::string> decode(std::string_view text, Alphabet alphabet, bool padded);
std::string encode(std::string_view data, Alphabet alphabet, bool padded);

}  // namespace vantik::base64
