// The core's document loader against the documents the engine writes for
// real keys, and a table of one-setting breakages, each refused with a
// message naming the setting.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "engine/coreconfig.h"
#include "engine/keys.h"
#include "proxycore/config/load.h"
#include "proxycore/config/proxy.h"
#include "proxycore/core.h"

namespace vantik::proxycore::config {
namespace {

// A 32-byte X25519 public key in URL-safe base64 without padding.
const std::string kPbk = base64::encode(std::string(32, '\x07'), base64::Alphabet::UrlSafe, false);

const std::string kVless =
    "vless://0f2a6d8e-1111-4222-8333-944455556666@vpn.example.com:443"
    "?security=reality&sni=www.example.org&pbk=" +
    kPbk + "&fp=Firefox&sid=ab12&flow=xtls-rprx-vision";

// The document the engine writes for a key, with the server's address filled
// in as the bring-up does, parsed back into a tree.
JsonValue documentFor(const char* protocol, const std::string& key,
                      const std::vector<std::string>& matchers = {},
                      const std::string& interfaceName = "") {
  auto k = parseKey(protocol, key);
  EXPECT_TRUE(k.ok()) << (k.ok() ? "" : k.error().message());
  JsonValue ob = k->Outbound;
  const char* list = std::string(protocol) == "vless" ? "vnext" : "servers";
  ob.find("settings")->find(list)->asArray()[0].set("address", "203.0.113.7");
  auto text = coreConfig(ob, "Vantik VPN", matchers, interfaceName);
  EXPECT_TRUE(text.ok());
  auto doc = parseJson(*text);
  EXPECT_TRUE(doc.ok());
  return *doc;
}

std::string ssKey(const std::string& method, const std::string& password) {
  return "ss://" + base64::encode(method + ":" + password, base64::Alphabet::UrlSafe, false) +
         "@203.0.113.7:8388";
}

JsonValue& proxyServer(JsonValue& doc) {
  JsonValue& ob = doc.find("outbounds")->asArray()[0];
  JsonValue* s = ob.find("settings");
  JsonValue* list = s->find("vnext") ? s->find("vnext") : s->find("servers");
  return list->asArray()[0];
}

JsonValue& reality(JsonValue& doc) {
  return *doc.find("outbounds")->asArray()[0].find("streamSettings")->find("realitySettings");
}

TEST(ProxycoreConfig, EngineDocumentsLoad) {
  auto ss = loadSettings(documentFor("shadowsocks", ssKey("CHACHA20-IETF-POLY1305", "p ss:w"),
                                     {"C:/Apps/Tool.exe", "Tool.exe", "tool.exe"}, "Ethernet"));
  ASSERT_TRUE(ss.ok()) << ss.error().message();
  EXPECT_EQ(ss->tun.name, "Vantik VPN");
  EXPECT_EQ(ss->tun.tag, "tun");
  EXPECT_EQ(ss->tun.mtu, 1500);
  EXPECT_EQ(ss->queryStrategy, QueryStrategy::UseIPv4);
  ASSERT_EQ(ss->dnsServers.size(), 2u);
  EXPECT_EQ(ss->dnsServers[1].address.toString(), "8.8.8.8");
  EXPECT_EQ(ss->dnsServers[1].port, 53);
  ASSERT_EQ(ss->outbounds.size(), 4u);
  const auto& server = std::get<ShadowsocksServer>(ss->outbounds[0].kind);
  EXPECT_EQ(server.method, SsMethod::ChaCha20Poly1305);
  EXPECT_EQ(server.password, "p ss:w");
  EXPECT_EQ(server.address.toString(), "203.0.113.7");
  EXPECT_EQ(server.port, 8388);
  EXPECT_TRUE(std::get<DnsOutbound>(ss->outbounds[1].kind).tcp);
  EXPECT_TRUE(std::holds_alternative<BlockOutbound>(ss->outbounds[2].kind));
  EXPECT_EQ(std::get<DirectOutbound>(ss->outbounds[3].kind).interfaceName, "Ethernet");
  ASSERT_EQ(ss->rules.size(), 2u);
  EXPECT_EQ(ss->rules[0].outbound, 1u);
  ASSERT_EQ(ss->rules[0].ports.size(), 1u);
  EXPECT_EQ(ss->rules[0].ports[0].first, 53);
  EXPECT_EQ(ss->rules[1].outbound, 3u);
  EXPECT_EQ(ss->rules[1].processes,
            (std::vector<std::string>{"C:/Apps/Tool.exe", "Tool.exe", "tool.exe"}));

  auto vl = loadSettings(documentFor("vless", kVless));
  ASSERT_TRUE(vl.ok()) << vl.error().message();
  const auto& v = std::get<VlessServer>(vl->outbounds[0].kind);
  EXPECT_EQ(v.flow, Flow::Vision);
  EXPECT_EQ(v.id[0], 0x0f);
  EXPECT_EQ(v.id[15], 0x66);
  EXPECT_EQ(v.reality.fingerprint, "firefox");
  EXPECT_EQ(v.reality.serverName, "www.example.org");
  EXPECT_EQ(v.reality.publicKey[31], 7);
  EXPECT_EQ(v.reality.shortId, (std::array<uint8_t, 8>{0xab, 0x12, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(v.reality.spiderPath, "/");

  // Through the core's own entry point, with the typed settings attached.
  auto cfg = loadConfig(writeJson(documentFor("vless", kVless)));
  ASSERT_TRUE(cfg.ok());
  ASSERT_NE(cfg->settings, nullptr);
}

struct Breakage {
  const char* name;
  bool vless;  // which engine document to start from
  std::function<void(JsonValue&)> mutate;
  std::string message;  // the whole refusal
};

TEST(ProxycoreConfig, RefusesBrokenSettingsNamingThem) {
  const std::string k44 = base64::encode(std::string(32, 'k'), base64::Alphabet::Standard, true);
  const std::string k24 = base64::encode(std::string(16, 'k'), base64::Alphabet::Standard, true);
  const std::string ssServer = "outbounds[0].settings.servers[0].";
  const std::string user = "outbounds[0].settings.vnext[0].users[0].";
  const std::string rs = "outbounds[0].streamSettings.realitySettings.";
  auto setServer = [](const char* key, JsonValue v) {
    return [=](JsonValue& d) { proxyServer(d).set(key, v); };
  };
  auto setUser = [](const char* key, JsonValue v) {
    return [=](JsonValue& d) { proxyServer(d).find("users")->asArray()[0].set(key, v); };
  };
  auto setReality = [](const char* key, JsonValue v) {
    return [=](JsonValue& d) { reality(d).set(key, v); };
  };
  const std::vector<Breakage> table = {
      {"empty password", false, setServer("password", ""),
       ssServer + "password: must not be empty"},
      {"unknown method", false, setServer("method", "rc4-md5"),
       ssServer + "method: the Shadowsocks method \"rc4-md5\" is not supported"},
      {"2022 key of 16 bytes for a 32-byte method", false,
       [&](JsonValue& d) {
         proxyServer(d).set("method", "2022-blake3-aes-256-gcm");
         proxyServer(d).set("password", k24);
       },
       ssServer + "password: a key decodes to 16 bytes; this method needs 32"},
      {"2022 key not base64", false,
       [&](JsonValue& d) {
         proxyServer(d).set("method", "2022-blake3-aes-128-gcm");
         proxyServer(d).set("password", "not base64!");
       },
       ssServer + "password: each key must be standard base64 with padding"},
      {"2022 ChaCha20 with an identity key", false,
       [&](JsonValue& d) {
         proxyServer(d).set("method", "2022-blake3-chacha20-poly1305");
         proxyServer(d).set("password", k44 + ":" + k44);
       },
       ssServer + "password: this method takes exactly one key"},
      {"server name instead of an address", false, setServer("address", "vpn.example.com"),
       ssServer + "address: \"vpn.example.com\" is not an IP address"},
      {"port 0", false, setServer("port", 0),
       ssServer + "port: must be a whole number from 1 to 65535"},
      {"unknown flow", true, setUser("flow", "xtls-rprx-direct"),
       user + "flow: \"xtls-rprx-direct\" is not a supported flow"},
      {"id of 31 characters", true, setUser("id", std::string(31, 'a')),
       user + "id: must be a UUID or a text of 1 to 30 bytes"},
      {"id of 37 characters", true, setUser("id", "-0f2a6d8e-1111-4222-8333-944455556666"),
       user + "id: must be a UUID or a text of 1 to 30 bytes"},
      {"id with a bad digit", true, setUser("id", "0f2a6d8e-1111-4222-8333-94445555666g"),
       user + "id: is not a valid UUID"},
      {"user without an id", true,
       [](JsonValue& d) { proxyServer(d).find("users")->asArray()[0].erase("id"); },
       user + "id: is missing"},
      {"encryption", true, setUser("encryption", "aes"), user + "encryption: must be \"none\""},
      {"fingerprint unsafe", true, setReality("fingerprint", "unsafe"),
       rs + "fingerprint: \"unsafe\" is not a known fingerprint"},
      {"public key of 31 bytes", true,
       setReality("publicKey",
                  base64::encode(std::string(31, 'x'), base64::Alphabet::UrlSafe, false)),
       rs +
           "publicKey: must be 32 bytes in URL-safe base64 without padding (an X25519 public key)"},
      {"short id of 17 digits", true, setReality("shortId", "0123456789abcdef0"),
       rs + "shortId: must be an even number of hexadecimal digits, at most 16"},
      {"short id not hex", true, setReality("shortId", "zz"),
       rs + "shortId: must hold hexadecimal digits only"},
      {"spiderX without a slash", true, setReality("spiderX", "blog"),
       rs + "spiderX: must begin with \"/\""},
      {"security tls", true,
       [](JsonValue& d) {
         d.find("outbounds")->asArray()[0].find("streamSettings")->set("security", "tls");
       },
       "outbounds[0].streamSettings.security: \"tls\" is not supported (only \"reality\")"},
      {"two users", true,
       [](JsonValue& d) {
         JsonValue& users = *proxyServer(d).find("users");
         users.push(users.asArray()[0]);
       },
       "outbounds[0].settings.vnext[0].users: must hold exactly one user"},
      {"rule to an unknown outbound", false,
       [](JsonValue& d) {
         d.find("routing")->find("rules")->asArray()[0].set("outboundTag", "nowhere");
       },
       "routing.rules[0].outboundTag: names no outbound (\"nowhere\")"},
      {"rule with a domain condition", false,
       [](JsonValue& d) {
         d.find("routing")->find("rules")->asArray()[0].set("domain", JsonValue::array());
       },
       "routing.rules[0].domain: is not a supported rule condition"},
      {"bad port list", false,
       [](JsonValue& d) { d.find("routing")->find("rules")->asArray()[0].set("port", "53-"); },
       "routing.rules[0].port: \"53-\" is not a list of ports and ranges"},
      {"duplicate tag", false,
       [](JsonValue& d) { d.find("outbounds")->asArray()[2].set("tag", "dns-out"); },
       "outbounds[2].tag: \"dns-out\" is used by an earlier outbound"},
      {"adapter name empty", false,
       [](JsonValue& d) { d.find("inbounds")->asArray()[0].find("settings")->set("name", ""); },
       "inbounds[0].settings.name: must not be empty"},
      {"MTU below IPv6's minimum", false,
       [](JsonValue& d) { d.find("inbounds")->asArray()[0].find("settings")->set("MTU", 1000); },
       "inbounds[0].settings.MTU: must be a whole number from 1280 to 65535"},
      {"DNS server with a scheme other than tcp", false,
       [](JsonValue& d) {
         d.find("dns")->find("servers")->asArray()[0] = JsonValue("udp://1.1.1.1");
       },
       "dns.servers[0]: \"udp://1.1.1.1\" is not a DNS-over-TCP server (tcp://IP[:port])"},
      {"no outbounds", false, [](JsonValue& d) { d.set("outbounds", JsonValue::array()); },
       "outbounds: must hold at least one outbound"},
      {"not an object", false, [](JsonValue& d) { d = JsonValue::array(); },
       "the document: must be an object"},
  };
  const JsonValue ss = documentFor("shadowsocks", ssKey("aes-256-gcm", "secret"));
  const JsonValue vl = documentFor("vless", kVless);
  for (const auto& b : table) {
    JsonValue doc = b.vless ? vl : ss;
    b.mutate(doc);
    auto r = loadSettings(doc);
    ASSERT_FALSE(r.ok()) << b.name;
    EXPECT_EQ(r.error().message(), b.message) << b.name;
  }
}

TEST(ProxycoreConfig, ValueRules) {
  // A version-5 name-based ID (SHA-1 over 16 zero bytes and the text).
  auto named = vlessUserId("example");
  ASSERT_TRUE(named.ok());
  EXPECT_EQ((*named)[6] >> 4, 5);
  EXPECT_EQ((*named)[8] & 0xc0, 0x80);
  EXPECT_TRUE(vlessUserId(std::string(30, 'x')).ok());
  // Hyphens are optional per group; 32 bare digits read the same.
  EXPECT_EQ(*vlessUserId("0f2a6d8e111142228333944455556666"),
            *vlessUserId("0f2a6d8e-1111-4222-8333-944455556666"));

  // 2022 keys: exactly the key length is used unchanged; longer is hashed down.
  const std::string k32(32, 'k');
  auto keys =
      ss2022Keys(SsMethod::Blake3Aes256Gcm, base64::encode(k32, base64::Alphabet::Standard, true));
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ((*keys)[0], k32);
  auto two = ss2022Keys(SsMethod::Blake3Aes128Gcm,
                        base64::encode(k32, base64::Alphabet::Standard, true) + ":" +
                            base64::encode(k32.substr(0, 16), base64::Alphabet::Standard, true));
  ASSERT_TRUE(two.ok());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].size(), 16u);
  EXPECT_NE((*two)[0], k32.substr(0, 16));  // the SHA-256 digest's head, not a cut
  EXPECT_EQ((*two)[1], k32.substr(0, 16));

  // Fingerprints are compared lower-cased by the loader; the list itself is lower case.
  EXPECT_TRUE(isFingerprintName("hellochrome_auto"));
  EXPECT_TRUE(isFingerprintName("360"));
  EXPECT_FALSE(isFingerprintName("unsafe"));

  // spiderX: the crawl parameters come out, the rest is the first crawl path.
  RealitySettings r;
  ASSERT_TRUE(parseSpiderX("/blog?p=100-200&c=2&x=1", r).ok());
  EXPECT_EQ(r.spiderPath, "/blog?x=1");
  EXPECT_EQ(r.crawl[0], 100);
  EXPECT_EQ(r.crawl[1], 200);
  EXPECT_EQ(r.crawl[2], 2);
  EXPECT_EQ(r.crawl[3], 2);
  EXPECT_FALSE(parseSpiderX("/?r=a", r).ok());
}

TEST(ProxycoreConfig, AcceptedVariants) {
  // SIP004 passwords may be any text; method names in either ChaCha20 spelling.
  for (const char* m : {"aes-128-gcm", "aes-256-gcm", "chacha20-poly1305", "chacha20-ietf-poly1305",
                        "xchacha20-poly1305", "xchacha20-ietf-poly1305"}) {
    EXPECT_TRUE(loadSettings(documentFor("shadowsocks", ssKey(m, "a b\nc"))).ok()) << m;
  }
  JsonValue d = documentFor("vless", kVless);
  reality(d).set("fingerprint", "HelloChrome_Auto");
  reality(d).set("shortId", "");
  reality(d).set("serverName", "");
  d.find("routing")->find("rules")->asArray()[0].set("port", "53,443, 1000-2000");
  auto s = loadSettings(d);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(std::get<VlessServer>(s->outbounds[0].kind).reality.fingerprint, "hellochrome_auto");
  EXPECT_EQ(s->rules[0].ports.size(), 3u);
  EXPECT_EQ(s->rules[0].ports[2].last, 2000);
}

}  // namespace
}  // namespace vantik::proxycore::config
