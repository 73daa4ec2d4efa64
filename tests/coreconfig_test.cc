#include "engine/coreconfig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "engine/keys.h"

namespace vantik {
namespace {

// The outbound of a key as the bring-up completes it: parsed, then the
// server's IPv4 address written into its one server object.
JsonValue outboundFor(const char* protocol, const std::string& key, const char* list) {
  auto k = parseKey(protocol, key);
  EXPECT_TRUE(k.ok()) << (k.ok() ? "" : k.error().message());
  if (!k.ok()) return JsonValue();
  JsonValue out = k->Outbound;
  (*out.find("settings")->find(list)).asArray()[0].set("address", "203.0.113.7");
  return out;
}

const std::string kVlessKey =
    "vless://0f2a6d8e-1111-4222-8333-944455556666@vpn.example.com:443"
    "?security=reality&type=tcp&sni=www.example.org&pbk=PUBKEY&fp=Firefox&sid=ab12"
    "&flow=xtls-rprx-vision#Home";

const std::string kVlessOutbound =
    R"({"protocol":"vless","settings":{"vnext":[{"address":"203.0.113.7","port":443,)"
    R"("users":[{"encryption":"none","flow":"xtls-rprx-vision",)"
    R"("id":"0f2a6d8e-1111-4222-8333-944455556666"}]}]},)"
    R"("streamSettings":{"network":"tcp","realitySettings":{"fingerprint":"Firefox",)"
    R"("publicKey":"PUBKEY","serverName":"www.example.org","shortId":"ab12"},)"
    R"("security":"reality"},"tag":"proxy"})";

// Everything before the outbounds, with the adapter name "Vantik VPN".
const std::string kHead =
    R"({"dns":{"queryStrategy":"UseIPv4","servers":["tcp://1.1.1.1","tcp://8.8.8.8"]},)"
    R"("inbounds":[{"port":0,"protocol":"tun","settings":{"MTU":1500,"name":"Vantik VPN"},)"
    R"("sniffing":{"destOverride":["http","tls","quic"],"enabled":true,"routeOnly":true},)"
    R"("tag":"tun"}],"log":{"access":"none","error":"none","loglevel":"none"},"outbounds":[)";

const std::string kFixedOutbounds =
    R"({"protocol":"dns","settings":{"address":"1.1.1.1","network":"tcp","port":53},)"
    R"("tag":"dns-out"},{"protocol":"blackhole","tag":"block"})";

const std::string kDnsRule =
    R"({"inboundTag":["tun"],"outboundTag":"dns-out","port":"53","type":"field"})";

TEST(CoreConfig, VlessWithoutBypass) {
  JsonValue ob = outboundFor("vless", kVlessKey, "vnext");
  const std::string want = kHead + kVlessOutbound + "," + kFixedOutbounds +
                           R"(],"routing":{"domainStrategy":"AsIs","rules":[)" + kDnsRule + "]}}";
  auto doc = coreConfig(ob, "Vantik VPN", {}, "");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(*doc, want);

  // A matcher list without an interface, or an interface without matchers,
  // leaves the document as it is without a bypass list.
  EXPECT_EQ(*coreConfig(ob, "Vantik VPN", {"C:/a/b.exe", "b.exe"}, ""), want);
  EXPECT_EQ(*coreConfig(ob, "Vantik VPN", {}, "Ethernet"), want);
}

TEST(CoreConfig, ShadowsocksWithBypass) {
  // Password "pa\nss<&>" with a line break and characters the writer escapes.
  JsonValue ob =
      outboundFor("shadowsocks", "ss://AES-256-GCM:pa%0Ass%3C%26%3E@198.51.100.9:8388", "servers");
  auto doc = coreConfig(ob, "Vantik VPN 2", {"C:/Program Files/App/App.exe", "App.exe", "app.exe"},
                        "Wi-Fi");
  ASSERT_TRUE(doc.ok());
  std::string head = kHead;
  head.replace(head.find("Vantik VPN"), 10, "Vantik VPN 2");
  const std::string want =
      head +
      R"({"protocol":"shadowsocks","settings":{"servers":[{"address":"203.0.113.7",)"
      R"("method":"aes-256-gcm","password":"pa\nss\u003c\u0026\u003e","port":8388}]},)"
      R"("tag":"proxy"},)" +
      kFixedOutbounds +
      R"(,{"protocol":"freedom","settings":{"domainStrategy":"AsIs"},)"
      R"("streamSettings":{"sockopt":{"interface":"Wi-Fi"}},"tag":"direct"}],)"
      R"("routing":{"domainStrategy":"AsIs","rules":[)" +
      kDnsRule +
      R"(,{"inboundTag":["tun"],"outboundTag":"direct",)"
      R"("process":["C:/Program Files/App/App.exe","App.exe","app.exe"],"type":"field"}]}})";
  EXPECT_EQ(*doc, want);
  // One line whatever the values hold: the child reads exactly one line.
  EXPECT_EQ(doc->find('\n'), std::string::npos);
  EXPECT_EQ(doc->find('\r'), std::string::npos);
  // The caller's outbound is embedded, not changed.
  EXPECT_EQ(ob, outboundFor("shadowsocks", "ss://AES-256-GCM:pa%0Ass%3C%26%3E@198.51.100.9:8388",
                            "servers"));
}

TEST(CoreConfig, ValuesThatNeedEscapesStayOneLine) {
  JsonValue ob = outboundFor("shadowsocks", "ss://aes-128-gcm:x@198.51.100.9:8388", "servers");
  auto doc = coreConfig(ob, "name\r\n\"\\\xe2\x80\xa8\xff", {"C:/a\x7f.exe"}, "If\n0");
  ASSERT_TRUE(doc.ok());
  EXPECT_NE(doc->find(R"("name":"name\r\n\"\\\u2028)"
                      "\xef\xbf\xbd\""),
            std::string::npos)
      << *doc;
  EXPECT_NE(doc->find(R"("interface":"If\n0")"), std::string::npos);
  EXPECT_EQ(doc->find('\n'), std::string::npos);
  auto back = parseJson(*doc);
  ASSERT_TRUE(back.ok());
}

TEST(ExecutablePath, Pattern) {
  struct Case {
    std::string entry;
    bool match;
  } cases[] = {
      {"C:\\Program Files\\App\\app.exe", true},
      {"c:\\a.exe", true},
      {"Z:\\a.EXE", true},  // the whole pattern ignores case
      {"C:\\a.Exe", true},
      {"C:\\\\a.exe", true},                // the body may hold backslashes
      {"C:\\\xd0\x9f\xd1\x80.exe", true},   // non-ASCII characters
      {"C:\\a\xff.exe", true},              // a stray byte is not a control character
      {"C:\\a\x7f.exe", true},              // DEL is not below 32
      {"C:\\.exe", false},                  // the body needs one character
      {"C:/a.exe", false},                  // "/" after the colon
      {"a.exe", false},                     // a bare name
      {"..\\a.exe", false},                 // relative
      {"\\\\server\\share\\a.exe", false},  // network path
      {"1:\\a.exe", false},                 // the drive is a letter
      {"CC:\\a.exe", false},
      {"C:\\a.exe ", false},   // anchored at the end
      {" C:\\a.exe", false},   // anchored at the start
      {"C:\\a.exe\n", false},  // no multi-line anchoring either end
      {"C:\\a.exe\nC:\\b.exe", false},
      {"\nC:\\a.exe", false},
      {"C:\\a\nb.exe", false},  // control characters in the body
      {"C:\\a\tb.exe", false},
      {"C:\\a\x1f.exe", false},
      {std::string("C:\\a\0b.exe", 10), false},
      {std::string("C:\\ab.exe\0", 10), false},
      {"C:\\a*.exe", false},
      {"C:\\a?.exe", false},
      {"C:\\a<.exe", false},
      {"C:\\a>.exe", false},
      {"C:\\a|.exe", false},
      {"C:\\a\".exe", false},
      {"C:\\a.exe.lnk", false},
      {"C:\\a.ex", false},
      {"C:\\a.com", false},
      {"C:\\aexe", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isExecutablePath(c.entry), c.match) << quote(c.entry);
  }
}

TEST(BypassMatchers, Cases) {
  const std::string len400 = "C:\\" + std::string(393, 'x') + ".exe";
  ASSERT_EQ(len400.size(), 400u);
  struct Case {
    const char* name;
    std::vector<std::string> in;
    std::vector<std::string> want;
  } cases[] = {
      {"empty", {}, {}},
      {"mixed-case file name: three forms",
       {"C:\\Program Files\\Game\\Game.exe"},
       {"C:/Program Files/Game/Game.exe", "Game.exe", "game.exe"}},
      {"lower-case file name: two forms",
       {"D:\\tools\\curl.exe"},
       {"D:/tools/curl.exe", "curl.exe"}},
      {"same file name in two folders",
       {"C:\\A\\App.exe", "D:\\B\\App.exe"},
       {"C:/A/App.exe", "App.exe", "app.exe", "D:/B/App.exe"}},
      {"capital .EXE kept; lower-case form ends in .exe",
       {"c:\\x\\TOOL.EXE"},
       {"c:/x/TOOL.EXE", "TOOL.EXE", "tool.exe"}},
      {"non-ASCII file names lower-cased by Unicode's simple mapping",
       {"C:\\Apps\\\xC3\x84rger.exe", "C:\\\xD0\x98\xD0\x93\xD0\xA0\xD0\x90.EXE",
        "C:\\\xCE\xA3\xCE\xA9\xCE\xA3.exe", "C:\\\xC3\xA9t\xC3\xA9.exe"},
       {"C:/Apps/\xC3\x84rger.exe", "\xC3\x84rger.exe", "\xC3\xA4rger.exe",
        "C:/\xD0\x98\xD0\x93\xD0\xA0\xD0\x90.EXE", "\xD0\x98\xD0\x93\xD0\xA0\xD0\x90.EXE",
        "\xD0\xB8\xD0\xB3\xD1\x80\xD0\xB0.exe", "C:/\xCE\xA3\xCE\xA9\xCE\xA3.exe",
        "\xCE\xA3\xCE\xA9\xCE\xA3.exe", "\xCF\x83\xCF\x89\xCF\x83.exe", "C:/\xC3\xA9t\xC3\xA9.exe",
        "\xC3\xA9t\xC3\xA9.exe"}},
      {"repeated entry once", {"C:\\a.exe", "C:\\a.exe"}, {"C:/a.exe", "a.exe"}},
      {"dropped entries leave no trace",
       {"C:/a.exe", "a.exe", "\\\\srv\\s\\a.exe", "C:\\*.exe", "C:\\a?.exe", "rel\\b.exe",
        "C:\\a.exe\n"},
       {}},
      {"400 bytes kept", {len400}, {"C:/" + len400.substr(3), len400.substr(3)}},
      {"401 bytes dropped", {"C:\\y" + len400.substr(3)}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bypassMatchersWith(c.in, isExecutablePath), c.want) << c.name;
  }
}

TEST(BypassMatchers, OnlyTheFirstHundredEntriesCount) {
  std::vector<std::string> in(100, "not a path");
  in.push_back("C:\\late.exe");  // position 100
  EXPECT_TRUE(bypassMatchersWith(in, isExecutablePath).empty());
  in[99] = "C:\\last.exe";  // position 99
  EXPECT_EQ(bypassMatchersWith(in, isExecutablePath),
            (std::vector<std::string>{"C:/last.exe", "last.exe"}));
}

}  // namespace
}  // namespace vantik
