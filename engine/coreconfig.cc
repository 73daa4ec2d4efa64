#include "engine/coreconfig.h"

#include <cstddef>
#include <set>
#include <utility>

#include "base/strings.h"
#include "platform/sockowner.h"

namespace vantik {

namespace {

constexpr size_t kMaxBypassEntries = 100;
constexpr size_t kMaxBypassEntryBytes = 400;

JsonValue strings(std::initializer_list<const char*> items) {
  JsonValue a = JsonValue::array();
  for (const char* s : items) a.push(s);
  return a;
}

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A character of the path body: not < > " | ? * and not a control character.
// Bytes of multi-byte UTF-8 sequences (and stray bytes) are all allowed, so a
// byte-wise test accepts exactly the texts a character-wise one does.
bool isPathByte(char ch) {
  auto c = static_cast<unsigned char>(ch);
  if (c < 0x20) return false;
  switch (c) {
    case '<':
    case '>':
    case '"':
    case '|':
    case '?':
    case '*':
      return false;
    default:
      return true;
  }
}

}  // namespace

Result<std::string> coreConfig(const JsonValue& outbound, const std::string& adapterName,
                               const std::vector<std::string>& matchers,
                               const std::string& interfaceName) {
  const bool bypass = !matchers.empty() && !interfaceName.empty();

  // Each object is completed before it is moved into its parent: a reference
  // into an object does not survive the insertion of a sibling member.
  JsonValue log = JsonValue::object();
  log.set("loglevel", "none");
  log.set("access", "none");
  log.set("error", "none");

  JsonValue dns = JsonValue::object();
  dns.set("servers", strings({"tcp://1.1.1.1", "tcp://8.8.8.8"}));
  dns.set("queryStrategy", "UseIPv4");

  JsonValue tunSettings = JsonValue::object();
  tunSettings.set("name", adapterName);
  tunSettings.set("MTU", 1500);
  JsonValue sniffing = JsonValue::object();
  sniffing.set("enabled", true);
  sniffing.set("destOverride", strings({"http", "tls", "quic"}));
  sniffing.set("routeOnly", true);
  JsonValue tun = JsonValue::object();
  tun.set("tag", "tun");
  tun.set("port", 0);
  tun.set("protocol", "tun");
  tun.set("settings", std::move(tunSettings));
  tun.set("sniffing", std::move(sniffing));
  JsonValue inbounds = JsonValue::array();
  inbounds.push(std::move(tun));

  JsonValue outbounds = JsonValue::array();
  outbounds.push(outbound);

  JsonValue dnsOutSettings = JsonValue::object();
  dnsOutSettings.set("network", "tcp");
  dnsOutSettings.set("address", "1.1.1.1");
  dnsOutSettings.set("port", 53);
  JsonValue dnsOut = JsonValue::object();
  dnsOut.set("tag", "dns-out");
  dnsOut.set("protocol", "dns");
  dnsOut.set("settings", std::move(dnsOutSettings));
  outbounds.push(std::move(dnsOut));

  JsonValue block = JsonValue::object();
  block.set("tag", "block");
  block.set("protocol", "blackhole");
  outbounds.push(std::move(block));

  JsonValue rules = JsonValue::array();
  JsonValue dnsRule = JsonValue::object();
  dnsRule.set("type", "field");
  dnsRule.set("inboundTag", strings({"tun"}));
  dnsRule.set("port", "53");
  dnsRule.set("outboundTag", "dns-out");
  rules.push(std::move(dnsRule));

  if (bypass) {
    JsonValue process = JsonValue::array();
    for (const auto& m : matchers) process.push(m);
    JsonValue rule = JsonValue::object();
    rule.set("type", "field");
    rule.set("inboundTag", strings({"tun"}));
    rule.set("process", std::move(process));
    rule.set("outboundTag", "direct");
    rules.push(std::move(rule));

    JsonValue directSettings = JsonValue::object();
    directSettings.set("domainStrategy", "AsIs");
    JsonValue sockopt = JsonValue::object();
    sockopt.set("interface", interfaceName);
    JsonValue stream = JsonValue::object();
    stream.set("sockopt", std::move(sockopt));
    JsonValue direct = JsonValue::object();
    direct.set("tag", "direct");
    direct.set("protocol", "freedom");
    direct.set("settings", std::move(directSettings));
    direct.set("streamSettings", std::move(stream));
    outbounds.push(std::move(direct));
  }

  JsonValue routing = JsonValue::object();
  routing.set("domainStrategy", "AsIs");
  routing.set("rules", std::move(rules));

  JsonValue doc = JsonValue::object();
  doc.set("log", std::move(log));
  doc.set("dns", std::move(dns));
  doc.set("inbounds", std::move(inbounds));
  doc.set("outbounds", std::move(outbounds));
  doc.set("routing", std::move(routing));
  return writeJson(doc, KeyOrder::Sorted);
}

bool isExecutablePath(std::string_view s) {
  // letter, ":", "\", at least one body character, ".exe"
  if (s.size() < 8) return false;
  if (!isAsciiLetter(s[0]) || s[1] != ':' || s[2] != '\\') return false;
  std::string_view body = s.substr(3, s.size() - 7);
  for (char c : body) {
    if (!isPathByte(c)) return false;
  }
  return toLowerAscii(s.substr(s.size() - 4)) == ".exe";
}

std::vector<std::string> bypassMatchers(const std::vector<std::string>& bypass) {
  return bypassMatchersWith(bypass, platform::isBypassExecutablePath);
}

std::vector<std::string> bypassMatchersWith(const std::vector<std::string>& bypass,
                                            bool (*isPath)(std::string_view)) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto emit = [&](std::string s) {
    if (s.empty() || seen.count(s) != 0) return;
    seen.insert(s);
    out.push_back(std::move(s));
  };

  for (size_t i = 0; i < bypass.size() && i < kMaxBypassEntries; ++i) {
    const std::string& entry = bypass[i];
    if (entry.size() > kMaxBypassEntryBytes || !isPath(entry)) continue;
    std::string path = entry;
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
    std::string base = path.substr(path.rfind('/') + 1);
    std::string lower = toLowerUnicode(base);
    emit(std::move(path));
    emit(std::move(base));
    emit(std::move(lower));
  }
  return out;
}

}  // namespace vantik
