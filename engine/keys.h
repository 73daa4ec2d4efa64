// Server keys: vless:// (VLESS with REALITY) and ss:// (Shadowsocks) links.
// Pure functions: no I/O, no shared state, no logging.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace vantik {

struct serverKey {
  std::string Host;    // DNS name, IPv4 literal, or IPv6 literal without brackets
  int Port = 0;        // 1..65535
  JsonValue Outbound;  // the proxy core outbound tagged "proxy"
};

// protocol is "vless" or "shadowsocks" (exact); the key text is trimmed first.
Result<serverKey> parseKey(std::string_view protocol, std::string_view key);
Result<serverKey> parseVless(std::string_view key);
Result<serverKey> parseShadowsocks(std::string_view key);

// Tries URL-safe raw, URL-safe padded, standard raw, standard padded; "bad base64".
Result<std::string> decodeBase64(std::string_view text);

}  // namespace vantik
