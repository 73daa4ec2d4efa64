#include "base/url.h"

#include "base/format.h"

namespace vantik {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isControl(char c) {
  auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7F;
}

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isSubDelim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

// The escape starting at s[i] ("%" and two hex digits), or an error naming it.
Result<int> escapeAt(std::string_view s, size_t i) {
  if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
    return errorf("invalid URL escape %q", s.substr(i, 3));
  }
  return hexValue(s[i + 1]) << 4 | hexValue(s[i + 2]);
}

Result<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      auto v = escapeAt(s, i);
      if (!v) return v.error();
      out.push_back(static_cast<char>(*v));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// RFC 3986 userinfo: unreserved, sub-delims, ":" and escapes (checked when decoding).
// "@" may occur because the authority is split at its last "@".
bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (!isUnreserved(c) && !isSubDelim(c) && c != ':' && c != '%' && c != '@') return false;
  }
  return true;
}

bool validIPv4(std::string_view s) {
  int fields = 0;
  size_t i = 0;
  while (true) {
    size_t j = i;
    int v = 0;
    while (j < s.size() && isDigit(s[j]) && j - i < 4) v = v * 10 + (s[j++] - '0');
    size_t n = j - i;
    if (n == 0 || n > 3 || v > 255 || (n > 1 && s[i] == '0')) return false;
    ++fields;
    if (j == s.size()) break;
    if (s[j] != '.' || fields == 4) return false;
    i = j + 1;
  }
  return fields == 4;
}

// RFC 4291 text form: eight groups of one to four hex digits, at most one "::" standing
// for one or more zero groups, and optionally a dotted IPv4 address as the last 32 bits.
bool validIPv6(std::string_view s) {
  if (s.empty()) return false;
  int groups = 0;
  bool ellipsis = false;
  size_t i = 0;
  if (s.starts_with("::")) {
    ellipsis = true;
    i = 2;
  } else if (s[0] == ':') {
    return false;
  }
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && isHex(s[j]) && j - i < 5) ++j;
    if (j < s.size() && s[j] == '.') {
      if (!validIPv4(s.substr(i))) return false;
      groups += 2;
      break;
    }
    size_t n = j - i;
    if (n == 0 || n > 4) return false;
    if (++groups > 8) return false;
    i = j;
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (ellipsis) return false;
      ellipsis = true;
      ++i;
    } else if (i == s.size()) {
      return false;  // a single trailing colon
    }
  }
  return ellipsis ? groups <= 7 : groups == 8;
}

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

Result<void> checkPort(std::string_view port) {
  if (!allDigits(port)) return errorf("invalid port %q after host", port);
  return success();
}

// A host name: unreserved, sub-delims and escapes of non-ASCII bytes; raw non-ASCII
// bytes are taken as they are.
Result<std::string> parseRegName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      auto v = escapeAt(s, i);
      if (!v) return v.error();
      if (*v < 0x80) return errorf("invalid URL escape %q in host", s.substr(i, 3));
      out.push_back(static_cast<char>(*v));
      i += 2;
    } else if (isUnreserved(c) || isSubDelim(c) || static_cast<unsigned char>(c) >= 0x80) {
      out.push_back(c);
    } else {
      return errorf("invalid character %q in host name", s.substr(i, 1));
    }
  }
  return out;
}

// "[" IPv6 ["%25" zone] "]"; returns the address with its zone as "%zone".
Result<std::string> parseIPLiteral(std::string_view inner) {
  std::string_view addr = inner;
  std::string zone;
  if (size_t z = inner.find('%'); z != std::string_view::npos) {
    addr = inner.substr(0, z);
    std::string_view raw = inner.substr(z);
    if (!raw.starts_with("%25") || raw.size() == 3) return errorf("invalid IPv6 zone in %q", inner);
    raw.remove_prefix(3);
    for (char c : raw) {
      if (!isUnreserved(c) && !isSubDelim(c) && c != '%') {
        return errorf("invalid IPv6 zone in %q", inner);
      }
    }
    auto decoded = unescape(raw, false);
    if (!decoded) return decoded.error();
    for (char c : *decoded) {
      if (isControl(c)) return errorf("invalid IPv6 zone in %q", inner);
    }
    zone = "%" + *decoded;
  }
  if (!validIPv6(addr)) return errorf("invalid IPv6 host %q", inner);
  return std::string(addr) + zone;
}

Result<void> parseAuthority(std::string_view authority, Url& u) {
  std::string_view hostport = authority;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    hostport = authority.substr(at + 1);
    if (!validUserinfo(userinfo)) return Error("invalid userinfo");
    u.hasUser = true;
    std::string_view name = userinfo;
    if (size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
      name = userinfo.substr(0, colon);
      auto pw = unescape(userinfo.substr(colon + 1), false);
      if (!pw) return pw.error();
      u.hasPassword = true;
      u.password = std::move(*pw);
    }
    auto user = unescape(name, false);
    if (!user) return user.error();
    u.user = std::move(*user);
  }

  if (hostport.starts_with('[')) {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return errorf("invalid port %q after host", rest);
      if (auto r = checkPort(rest.substr(1)); !r) return r.error();
      u.port = std::string(rest.substr(1));
    }
    auto host = parseIPLiteral(hostport.substr(1, close - 1));
    if (!host) return host.error();
    u.host = std::move(*host);
    return success();
  }

  std::string_view name = hostport;
  if (size_t colon = hostport.find(':'); colon != std::string_view::npos) {
    name = hostport.substr(0, colon);
    std::string_view port = hostport.substr(colon + 1);
    if (auto r = checkPort(port); !r) return r.error();
    u.port = std::string(port);
  }
  auto host = parseRegName(name);
  if (!host) return host.error();
  u.host = std::move(*host);
  return success();
}

}  // namespace

Result<std::string> pathUnescape(std::string_view s) { return unescape(s, false); }
Result<std::string> queryUnescape(std::string_view s) { return unescape(s, true); }

Result<Url> parseUrl(std::string_view text) {
  for (char c : text) {
    if (isControl(c)) return Error("invalid control character in URL");
  }
  Url u;
  std::string_view rest = text;

  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = unescape(rest.substr(hash + 1), false);
    if (!frag) return frag.error();
    u.fragment = std::move(*frag);
    rest = rest.substr(0, hash);
  }

  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), ended by ":". Text that
  // does not fit is a reference without a scheme.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      u.scheme.reserve(i);
      for (char s : rest.substr(0, i)) {
        u.scheme.push_back(s >= 'A' && s <= 'Z' ? static_cast<char>(s - 'A' + 'a') : s);
      }
      rest = rest.substr(i + 1);
    }
    break;
  }

  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.hasQuery = true;
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    // A relative reference whose first segment holds a colon would read as a scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Error("first path segment in URL cannot contain colon");
    }
  }

  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    u.hasAuthority = true;
    if (auto r = parseAuthority(authority, u); !r) return r.error();
  }

  auto path = unescape(rest, false);
  if (!path) return path.error();
  u.path = std::move(*path);
  u.rawPath = std::string(rest);
  return u;
}

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view rawQuery) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!rawQuery.empty()) {
    std::string_view pair = rawQuery;
    if (size_t amp = rawQuery.find('&'); amp != std::string_view::npos) {
      pair = rawQuery.substr(0, amp);
      rawQuery = rawQuery.substr(amp + 1);
    } else {
      rawQuery = {};
    }
    if (pair.empty()) continue;
    std::string_view key = pair;
    std::string_view value;
    if (size_t eq = pair.find('='); eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    auto k = queryUnescape(key);
    auto v = queryUnescape(value);
    if (!k || !v) continue;
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

Result<HostPort> splitHostPort(std::string_view hostport) {
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos)
    return errorf("address %s: missing port in address", hostport);
  std::string_view host;
  size_t noOpen = 0;   // no "[" may occur from here on
  size_t noClose = 0;  // no "]" may occur from here on
  if (hostport.starts_with('[')) {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) {
      return errorf("address %s: missing ']' in address", hostport);
    }
    if (close + 1 == hostport.size())
      return errorf("address %s: missing port in address", hostport);
    if (close + 1 != colon) {
      if (hostport[close + 1] == ':') {
        return errorf("address %s: too many colons in address", hostport);
      }
      return errorf("address %s: missing port in address", hostport);
    }
    host = hostport.substr(1, close - 1);
    noOpen = 1;
    noClose = close + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return errorf("address %s: too many colons in address", hostport);
    }
  }
  if (hostport.find('[', noOpen) != std::string_view::npos) {
    return errorf("address %s: unexpected '[' in address", hostport);
  }
  if (hostport.find(']', noClose) != std::string_view::npos) {
    return errorf("address %s: unexpected ']' in address", hostport);
  }
  return HostPort{std::string(host), std::string(hostport.substr(colon + 1))};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

}  // namespace vantik
