#include "engine/keys.h"

#include <algorithm>
#include <array>
#include <map>

#include "base/base64.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"

namespace vantik {
namespace {

constexpr std::string_view kVlessInvalid = "The VLESS link is invalid.";
constexpr std::string_view kSsInvalid = "The Shadowsocks key is invalid.";

constexpr std::array<std::string_view, 9> kSsMethods = {
    "aes-128-gcm",
    "aes-256-gcm",
    "chacha20-poly1305",
    "chacha20-ietf-poly1305",
    "xchacha20-poly1305",
    "xchacha20-ietf-poly1305",
    "2022-blake3-aes-128-gcm",
    "2022-blake3-aes-256-gcm",
    "2022-blake3-chacha20-poly1305",
};

// The value of a port written as decimal digits (leading zeros allowed) when it lies
// in 1..65535, otherwise 0. With allowSign, one leading "+" or "-" is accepted.
int portValue(std::string_view s, bool allowSign) {
  bool negative = false;
  if (allowSign && !s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
    if (v > 65535) return 0;
  }
  return negative ? 0 : v;
}

bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

JsonValue one(JsonValue v) {
  JsonValue a = JsonValue::array();
  a.push(std::move(v));
  return a;
}

Error vlessInvalid() { return Error(std::string(kVlessInvalid)); }
Error ssInvalid() { return Error(std::string(kSsInvalid)); }

}  // namespace

Result<std::string> decodeBase64(std::string_view text) {
  text = trimSpace(text);
  for (auto alphabet : {base64::Alphabet::UrlSafe, base64::Alphabet::Standard}) {
    for (bool padded : {false, true}) {
      auto r = base64::decode(text, alphabet, padded);
      if (r) return r;
    }
  }
  return Error("bad base64");
}

Result<serverKey> parseKey(std::string_view protocol, std::string_view key) {
  key = trimSpace(key);
  if (protocol == "vless") return parseVless(key);
  if (protocol == "shadowsocks") return parseShadowsocks(key);
  return errorf("unsupported protocol %q", protocol);
}

Result<serverKey> parseVless(std::string_view key) {
  auto parsed = parseUrl(key);
  if (!parsed) return Error::withCause(std::string(kVlessInvalid), parsed.error());
  const Url& u = *parsed;
  if (u.scheme != "vless" || !u.hasUser || u.host.empty()) return vlessInvalid();
  int port = portValue(u.port, false);
  if (port == 0) return vlessInvalid();

  // Query keys are matched without regard to case; the first value of the first
  // spelling seen wins.
  std::map<std::string, std::string> params;
  for (auto& [k, v] : parseQuery(u.rawQuery)) params.try_emplace(toLowerAscii(k), std::move(v));
  auto param = [&params](const char* name) -> std::string {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
  };

  std::string security = toLowerAscii(param("security"));
  if (security != "reality") {
    return errorf("The VLESS link uses an unsupported setting: security=%s.",
                  security.empty() ? "none" : security);
  }
  std::string type = toLowerAscii(param("type"));
  if (type.empty()) type = "tcp";
  if (type != "tcp" && type != "raw") {
    return errorf("The VLESS link uses an unsupported setting: type=%s.", type);
  }
  std::string sni = param("sni");
  std::string pbk = param("pbk");
  if (sni.empty() || pbk.empty()) return vlessInvalid();

  JsonValue user = JsonValue::object();
  user.set("id", u.user);
  user.set("encryption", "none");
  if (std::string flow = param("flow"); !flow.empty()) user.set("flow", flow);

  JsonValue server = JsonValue::object();
  server.set("port", port);
  server.set("users", one(std::move(user)));

  JsonValue settings = JsonValue::object();
  settings.set("vnext", one(std::move(server)));

  std::string fp = param("fp");
  JsonValue reality = JsonValue::object();
  reality.set("serverName", sni);
  reality.set("fingerprint", fp.empty() ? std::string("chrome") : fp);
  reality.set("publicKey", pbk);
  reality.set("shortId", param("sid"));
  if (std::string spx = param("spx"); !spx.empty()) reality.set("spiderX", spx);

  JsonValue stream = JsonValue::object();
  stream.set("network", "tcp");
  stream.set("security", "reality");
  stream.set("realitySettings", std::move(reality));

  serverKey out;
  std::string_view host = u.host;
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  if (host.empty()) return vlessInvalid();
  out.Host = std::string(host);
  out.Port = port;
  out.Outbound = JsonValue::object();
  out.Outbound.set("tag", "proxy");
  out.Outbound.set("protocol", "vless");
  out.Outbound.set("settings", std::move(settings));
  out.Outbound.set("streamSettings", std::move(stream));
  return out;
}

Result<serverKey> parseShadowsocks(std::string_view key) {
  if (!toLowerAscii(key.substr(0, 5)).starts_with("ss://")) return ssInvalid();
  std::string_view rest = key.substr(5);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);

  std::string userinfo;  // "method:password"
  std::string hostport;
  if (size_t at = rest.rfind('@'); at == std::string_view::npos) {
    // The whole-base64 form: base64("method:password@host:port").
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    auto decoded = decodeBase64(rest);
    if (!decoded) return Error::withCause(std::string(kSsInvalid), decoded.error());
    size_t split = decoded->rfind('@');
    if (split == std::string::npos) return ssInvalid();
    userinfo = decoded->substr(0, split);
    hostport = decoded->substr(split + 1);
  } else {
    // SIP002: userinfo "@" host ":" port ["/"] ["?" query].
    std::string_view hp = rest.substr(at + 1);
    if (size_t tail = hp.find_first_of("/?"); tail != std::string_view::npos) {
      if (toLowerAscii(hp.substr(tail)).find("plugin=") != std::string::npos) {
        return Error("Shadowsocks plugins aren't supported.");
      }
      hp = hp.substr(0, tail);
    }
    hostport = std::string(hp);
    std::string_view raw = rest.substr(0, at);
    auto plain = pathUnescape(raw);
    if (plain && plain->find(':') != std::string::npos) {
      userinfo = std::move(*plain);
    } else {
      auto decoded = decodeBase64(raw);
      if (!decoded) return Error::withCause(std::string(kSsInvalid), decoded.error());
      userinfo = std::move(*decoded);
    }
  }

  size_t colon = userinfo.find(':');
  if (colon == std::string::npos) return ssInvalid();
  std::string method = userinfo.substr(0, colon);
  std::string password = userinfo.substr(colon + 1);

  auto split = splitHostPort(hostport);
  if (!split) return Error::withCause(std::string(kSsInvalid), split.error());
  int port = portValue(split->port, true);
  // A control character in the host could cut or bend the name at the resolver.
  if (port == 0 || split->host.empty() || hasControl(split->host) || method.empty()) {
    return ssInvalid();
  }

  method = toLowerAscii(method);
  if (std::find(kSsMethods.begin(), kSsMethods.end(), method) == kSsMethods.end()) {
    return errorf("The Shadowsocks encryption %s isn't supported.", method);
  }

  JsonValue server = JsonValue::object();
  server.set("port", port);
  server.set("method", method);
  server.set("password", password);
  JsonValue settings = JsonValue::object();
  settings.set("servers", one(std::move(server)));

  serverKey out;
  out.Host = std::move(split->host);
  out.Port = port;
  out.Outbound = JsonValue::object();
  out.Outbound.set("tag", "proxy");
  out.Outbound.set("protocol", "shadowsocks");
  out.Outbound.set("settings", std::move(settings));
  return out;
}

}  // namespace vantik
