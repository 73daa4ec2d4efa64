// Generic URLs (RFC 3986): scheme ":" ["//" [userinfo "@"] host [":" port]] path ["?" query]
// ["#" fragment], with percent-decoding and form-data query decoding.
//
// The parser is strict where leniency would hide a mistake: control characters anywhere,
// a malformed percent-escape in any decoded part, a port with anything but digits, a
// bracketed host that is not an IPv6 address, or a colon in a host name are errors.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vantik {

struct Url {
  std::string scheme;         // lower-cased; empty for a reference without one
  std::string opaque;         // the text after "scheme:" when it does not begin with "/"
  bool hasAuthority = false;  // "//" introduced an authority (possibly empty)
  bool hasUser = false;       // the authority holds an "@"
  std::string user;           // percent-decoded; "+" stays "+"
  bool hasPassword = false;   // the user information holds a ":"
  std::string password;       // percent-decoded
  std::string host;           // percent-decoded; an IPv6 literal without brackets ("fe80::1%eth0")
  std::string port;           // the decimal digits as written; empty when none
  std::string path;           // percent-decoded
  std::string rawPath;        // as written
  bool hasQuery = false;      // a "?" was present
  std::string rawQuery;       // the text after "?", as written
  std::string fragment;       // percent-decoded
};

Result<Url> parseUrl(std::string_view text);

// Percent-decoding. pathUnescape leaves "+" alone; queryUnescape turns it into a blank.
// Both refuse a "%" that is not followed by two hexadecimal digits.
Result<std::string> pathUnescape(std::string_view s);
Result<std::string> queryUnescape(std::string_view s);

// Form-data decoding: pairs separated by "&", key and value split at the first "=",
// both decoded with queryUnescape. Empty pairs and pairs that cannot be decoded are
// skipped; the rest are returned in their order (keys may repeat).
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view rawQuery);

// "host:port" or "[host]:port" split at the last colon outside brackets. Refuses a
// missing port separator, a colon in an unbracketed host and stray brackets. The port
// text is returned as written (it may be empty).
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> splitHostPort(std::string_view hostport);

// The inverse: brackets are added around a host that holds a colon.
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace vantik
