// The load rules of the proxy outbounds: VLESS with REALITY, and Shadowsocks.
// Internal to the loader; the single-value rules are exposed for tests.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "proxycore/config/node.h"
#include "proxycore/config/settings.h"

namespace vantik::proxycore::config {

// outbound is the whole outbound object ("settings", "streamSettings").
Result<VlessServer> loadVless(const Node& outbound);
Result<ShadowsocksServer> loadShadowsocks(const Node& outbound);

// The VLESS user ID of an "id": a UUID of 32 hex digits in groups of 8, 4, 4,
// 4 and 12, each group optionally preceded by "-" (32 to 36 characters), or a
// text of 1 to 30 bytes turned into a version-5 UUID (SHA-1, all-zero
// namespace). Errors describe the problem without naming the setting.
Result<std::array<uint8_t, 16>> vlessUserId(std::string_view id);

// A Shadowsocks method by name (lower-cased first).
Result<SsMethod> ssMethodByName(std::string_view name);

// The pre-shared keys of a 2022-edition password: standard base64 with
// padding, joined by ":"; each at least the key length, a longer one replaced
// by the first key-length bytes of its SHA-256 digest; exactly one for the
// ChaCha20 method.
Result<std::vector<std::string>> ss2022Keys(SsMethod method, std::string_view password);

// Whether a (lower-cased) fingerprint name is accepted.
bool isFingerprintName(std::string_view name);

// Reads "spiderX" into the first crawl path and the crawl numbers.
Result<void> parseSpiderX(std::string_view spiderX, RealitySettings& out);

}  // namespace vantik::proxycore::config
