#include "base/netaddr.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/format.h"

namespace vantik {
namespace {

constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses exactly four dotted decimal fields; on failure sets why.
std::optional<std::array<uint8_t, 4>> parse4(std::string_view s, const char** why) {
  std::array<uint8_t, 4> out{};
  size_t i = 0;
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (i >= s.size() || s[i] != '.') {
        *why = i >= s.size() ? "IPv4 address too short" : "unexpected character";
        return std::nullopt;
      }
      ++i;
    }
    size_t start = i;
    int value = 0;
    while (i < s.size() && isDigit(s[i])) {
      if (i - start == 3) {
        *why = "IPv4 field has value >255";
        return std::nullopt;
      }
      value = value * 10 + (s[i] - '0');
      ++i;
    }
    if (i == start) {
      *why = i >= s.size() ? "IPv4 address too short" : "IPv4 field must have at least one digit";
      return std::nullopt;
    }
    if (i - start > 1 && s[start] == '0') {
      *why = "IPv4 field has octet with leading zero";
      return std::nullopt;
    }
    if (value > 255) {
      *why = "IPv4 field has value >255";
      return std::nullopt;
    }
    out[field] = static_cast<uint8_t>(value);
  }
  if (i != s.size()) {
    *why = s[i] == '.' ? "IPv4 address too long" : "unexpected character";
    return std::nullopt;
  }
  return out;
}

// Parses RFC 4291 text (no zone); on failure sets why.
std::optional<std::array<uint8_t, 16>> parse6(std::string_view s, const char** why) {
  std::array<uint16_t, 8> groups{};
  int n = 0;
  int ellipsis = -1;  // index of the group where "::" stands
  size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
  }
  while (i < s.size()) {
    size_t start = i;
    uint32_t acc = 0;
    while (i < s.size() && hexValue(s[i]) >= 0) {
      acc = acc * 16 + static_cast<uint32_t>(hexValue(s[i]));
      ++i;
      if (i - start > 4) {
        *why = "IPv6 field has more than four hex digits";
        return std::nullopt;
      }
    }
    if (i == start) {
      *why = "each colon-separated field must have at least one digit";
      return std::nullopt;
    }
    if (i < s.size() && s[i] == '.') {
      // A dotted IPv4 tail stands for the last two groups.
      if (ellipsis < 0 && n != 6) {
        *why = "embedded IPv4 address must replace the final two fields";
        return std::nullopt;
      }
      if (n + 2 > 8) {
        *why = "too many fields";
        return std::nullopt;
      }
      const char* why4 = nullptr;
      auto v4 = parse4(s.substr(start), &why4);
      if (!v4) {
        *why = why4;
        return std::nullopt;
      }
      groups[n++] = static_cast<uint16_t>((*v4)[0] << 8 | (*v4)[1]);
      groups[n++] = static_cast<uint16_t>((*v4)[2] << 8 | (*v4)[3]);
      i = s.size();
      break;
    }
    if (n == 8) {
      *why = "too many fields";
      return std::nullopt;
    }
    groups[n++] = static_cast<uint16_t>(acc);
    if (i == s.size()) break;
    if (s[i] != ':') {
      *why = "unexpected character";
      return std::nullopt;
    }
    ++i;
    if (i == s.size()) {
      *why = "trailing colon";
      return std::nullopt;
    }
    if (s[i] == ':') {
      if (ellipsis >= 0) {
        *why = "multiple ::";
        return std::nullopt;
      }
      ellipsis = n;
      ++i;
    }
  }
  if (ellipsis >= 0) {
    if (n == 8) {
      *why = ":: must stand for at least one field of zeros";
      return std::nullopt;
    }
    int moved = n - ellipsis;
    for (int k = moved - 1; k >= 0; --k) groups[8 - moved + k] = groups[ellipsis + k];
    for (int k = ellipsis; k < 8 - moved; ++k) groups[k] = 0;
  } else if (n != 8) {
    *why = "IPv6 address too short";
    return std::nullopt;
  }
  std::array<uint8_t, 16> out{};
  for (int k = 0; k < 8; ++k) {
    out[2 * k] = static_cast<uint8_t>(groups[k] >> 8);
    out[2 * k + 1] = static_cast<uint8_t>(groups[k]);
  }
  return out;
}

void append4(std::string& out, const uint8_t* b) {
  for (int k = 0; k < 4; ++k) {
    if (k > 0) out.push_back('.');
    out += std::to_string(b[k]);
  }
}

// Whether a and b agree in bits [from, from + n).
bool sameBits(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int from, int n) {
  for (int bit = from; bit < from + n;) {
    int byte = bit / 8;
    if (bit % 8 == 0 && from + n - bit >= 8) {
      if (a[byte] != b[byte]) return false;
      bit += 8;
      continue;
    }
    uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
    if ((a[byte] & mask) != (b[byte] & mask)) return false;
    ++bit;
  }
  return true;
}

// Offset of the address's first bit within its 16-byte layout.
int firstBit(const IPAddr& a) { return a.is4() ? 96 : 0; }

}  // namespace

IPAddr IPAddr::from4(std::array<uint8_t, 4> b) {
  IPAddr a;
  a.family_ = 4;
  std::copy(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), a.b_.begin());
  std::copy(b.begin(), b.end(), a.b_.begin() + 12);
  return a;
}

IPAddr IPAddr::from4(uint32_t v) {
  return from4(std::array<uint8_t, 4>{static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                                      static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
}

IPAddr IPAddr::from16(const std::array<uint8_t, 16>& b) {
  IPAddr a;
  a.family_ = 6;
  a.b_ = b;
  return a;
}

bool IPAddr::is4In6() const {
  return is6() && std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), b_.begin());
}

IPAddr IPAddr::unmap() const {
  if (!is4In6()) return *this;
  IPAddr a = *this;
  a.family_ = 4;
  return a;
}

std::array<uint8_t, 4> IPAddr::as4() const {
  if (!is4()) return {};
  return {b_[12], b_[13], b_[14], b_[15]};
}

uint32_t IPAddr::toUint32() const {
  if (!is4()) return 0;
  return uint32_t{b_[12]} << 24 | uint32_t{b_[13]} << 16 | uint32_t{b_[14]} << 8 | b_[15];
}

std::string IPAddr::toString() const {
  if (is4()) {
    std::string out;
    append4(out, &b_[12]);
    return out;
  }
  if (!is6()) return "invalid IP";
  if (is4In6()) {
    std::string out = "::ffff:";
    append4(out, &b_[12]);
    return out;
  }
  std::array<uint16_t, 8> g{};
  for (int k = 0; k < 8; ++k) g[k] = static_cast<uint16_t>(b_[2 * k] << 8 | b_[2 * k + 1]);
  // The longest run of two or more zero groups, the first on a tie.
  int bestStart = -1, bestLen = 1;
  for (int k = 0; k < 8;) {
    if (g[k] != 0) {
      ++k;
      continue;
    }
    int start = k;
    while (k < 8 && g[k] == 0) ++k;
    if (k - start > bestLen) {
      bestStart = start;
      bestLen = k - start;
    }
  }
  std::string out;
  char buf[8];
  for (int k = 0; k < 8; ++k) {
    if (k == bestStart) {
      out += "::";
      k += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(g[k]));
    out += buf;
  }
  return out;
}

std::strong_ordering operator<=>(const IPAddr& a, const IPAddr& b) {
  if (auto c = a.family_ <=> b.family_; c != 0) return c;
  return a.b_ <=> b.b_;
}

IPPrefix::IPPrefix(IPAddr addr, int bits) : addr_(addr), bits_(bits) {}

bool IPPrefix::isValid() const { return addr_.isValid() && bits_ >= 0 && bits_ <= addr_.bitLen(); }

IPPrefix IPPrefix::masked() const {
  if (!isValid()) return IPPrefix();
  std::array<uint8_t, 16> b = addr_.as16();
  for (int bit = firstBit(addr_) + bits_; bit < 128; ++bit) {
    b[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
  }
  IPAddr a = addr_.is4() ? IPAddr::from4(std::array<uint8_t, 4>{b[12], b[13], b[14], b[15]})
                         : IPAddr::from16(b);
  return IPPrefix(a, bits_);
}

bool IPPrefix::contains(const IPAddr& a) const {
  if (!isValid() || !a.isValid() || a.is4() != addr_.is4()) return false;
  return sameBits(addr_.as16(), a.as16(), firstBit(a), bits_);
}

bool IPPrefix::overlaps(const IPPrefix& o) const {
  if (!isValid() || !o.isValid() || addr_.is4() != o.addr_.is4()) return false;
  return sameBits(addr_.as16(), o.addr_.as16(), firstBit(addr_), std::min(bits_, o.bits_));
}

std::string IPPrefix::toString() const {
  if (!isValid()) return "invalid Prefix";
  return addr_.toString() + "/" + std::to_string(bits_);
}

Result<IPAddr> parseAddr(std::string_view text) {
  const char* why = nullptr;
  if (text.empty()) {
    why = "empty text";
  } else if (text.find('%') != std::string_view::npos) {
    why = "zones are not supported";
  } else if (text.find(':') != std::string_view::npos) {
    if (auto b = parse6(text, &why)) return IPAddr::from16(*b);
  } else if (text.find('.') != std::string_view::npos) {
    if (auto b = parse4(text, &why)) return IPAddr::from4(*b);
  } else {
    why = "not an IPv4 or IPv6 address";
  }
  return errorf("invalid IP address %q: %s", text, why);
}

Result<IPPrefix> parsePrefix(std::string_view text) {
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) {
    return errorf("invalid IP prefix %q: no '/'", text);
  }
  auto addr = parseAddr(text.substr(0, slash));
  if (!addr) return errorf("invalid IP prefix %q: %w", text, addr.error());
  std::string_view digits = text.substr(slash + 1);
  bool good = !digits.empty() && digits.size() <= 3 && (digits.size() == 1 || digits[0] != '0') &&
              std::all_of(digits.begin(), digits.end(), isDigit);
  int bits = 0;
  if (good) {
    for (char c : digits) bits = bits * 10 + (c - '0');
    good = bits <= addr->bitLen();
  }
  if (!good) return errorf("invalid IP prefix %q: bad length after '/'", text);
  return IPPrefix(*addr, bits);
}

IPAddr mustParseAddr(std::string_view text) {
  auto a = parseAddr(text);
  if (!a) {
    std::fprintf(stderr, "fatal: %s\n", a.error().message().c_str());
    std::abort();
  }
  return *a;
}

IPPrefix mustParsePrefix(std::string_view text) {
  auto p = parsePrefix(text);
  if (!p) {
    std::fprintf(stderr, "fatal: %s\n", p.error().message().c_str());
    std::abort();
  }
  return *p;
}

}  // namespace vantik
