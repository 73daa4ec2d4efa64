#include "base/base64.h"

#include <array>
#include <cstdint>

namespace vantik::base64 {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Table = std::array<int8_t, 256>;

constexpr Table makeTable(const char* chars) {
  Table t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(chars[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr Table kStdTable = makeTable(kStd);
constexpr Table kUrlTable = makeTable(kUrl);

Error bad() { return Error("illegal base64 data"); }

}  // namespace

Result<std::string> decode(std::string_view text, Alphabet alphabet, bool padded) {
  const Table& table = alphabet == Alphabet::Standard ? kStdTable : kUrlTable;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int n = 0;          // symbols in the current quantum
  int pad = 0;        // "=" seen in the current quantum
  bool done = false;  // a padded quantum ended the data
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (done) return bad();
    if (c == '=') {
      if (!padded || n < 2) return bad();
      ++pad;
      if (n + pad == 4) done = true;
      continue;
    }
    if (pad > 0) return bad();
    int8_t v = table[static_cast<unsigned char>(c)];
    if (v < 0) return bad();
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++n == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      acc = 0;
      n = 0;
    }
  }
  if (pad > 0 && !done) return bad();  // incomplete padding
  if (n == 1) return bad();
  if (n > 0 && padded && !done) return bad();  // padding required
  if (n == 2) {
    out.push_back(static_cast<char>(acc >> 4));
  } else if (n == 3) {
    out.push_back(static_cast<char>(acc >> 10));
    out.push_back(static_cast<char>(acc >> 2));
  }
  return out;
}

std::string encode(std::string_view data, Alphabet alphabet, bool padded) {
  const char* chars = alphabet == Alphabet::Standard ? kStd : kUrl;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (static_cast<uint8_t>(data[i]) << 16) | (static_cast<uint8_t>(data[i + 1]) << 8) |
                 static_cast<uint8_t>(data[i + 2]);
    out.push_back(chars[v >> 18]);
    out.push_back(chars[(v >> 12) & 63]);
    out.push_back(chars[(v >> 6) & 63]);
    out.push_back(chars[v & 63]);
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint8_t>(data[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(data[i + 1]) << 8;
    out.push_back(chars[v >> 18]);
    out.push_back(chars[(v >> 12) & 63]);
    if (rest == 2) out.push_back(chars[(v >> 6) & 63]);
    if (padded) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

}  // namespace vantik::base64
