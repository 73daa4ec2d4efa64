#include "engine/keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json.h"

namespace vantik {
namespace {

constexpr const char* kVlessInvalid = "The VLESS link is invalid.";
constexpr const char* kSsInvalid = "The Shadowsocks key is invalid.";
constexpr const char* kPlugins = "Shadowsocks plugins aren't supported.";

// The query every accepted VLESS link below needs.
const std::string kReality = "security=reality&sni=www.example.org&pbk=KEY";

std::string outcome(const Result<serverKey>& r) {
  if (!r) return "error: " + r.error().message();
  return r->Host + " " + std::to_string(r->Port) + " " + writeJson(r->Outbound, KeyOrder::Sorted);
}

TEST(Base64, DecodersInOrder) {
  struct Case {
    std::string in;
    bool ok;
    std::string want;
  } cases[] = {
      {"aGk-Pz8_", true, "hi>???"},       // URL-safe, no padding
      {"aGk-Pw==", true, "hi>?"},         // URL-safe, padded
      {"aGk+Pz8/", true, "hi>???"},       // standard, no padding
      {"aGk+Pw==", true, "hi>?"},         // standard, padded
      {"aGk+Pw", true, "hi>?"},           // standard, padding left out
      {"  aGVsbG8=\r\n", true, "hello"},  // white space around
      {"aGVs\r\nbG8", true, "hello"},     // line break inside
      {"aGVsbG9=", true, "hello"},        // non-zero unused bits are accepted
      {"", true, ""},
      {"aGk-Pz8/", false, ""},  // both alphabets at once
      {"aGVsbG8", true, "hello"},
      {"aGVsbG8==", false, ""},  // too much padding
      {"aGV=sbG8", false, ""},   // padding inside
      {"aGVsb", false, ""},      // a lone symbol in the last quantum
      {"aGVs bG8", false, ""},   // a blank inside
      {"aGVsbG8%", false, ""},
  };
  for (const auto& c : cases) {
    auto r = decodeBase64(c.in);
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    if (r) {
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      EXPECT_EQ(r.error().message(), "bad base64") << c.in;
    }
  }
}

TEST(ParseKey, ProtocolWordIsExact) {
  const std::string link = "vless://id@example.com:443?" + kReality;
  struct Case {
    std::string protocol, want;
  } cases[] = {
      {"VLESS", "unsupported protocol \"VLESS\""},
      {"ss", "unsupported protocol \"ss\""},
      {"", "unsupported protocol \"\""},
      {"vless ", "unsupported protocol \"vless \""},
      {"shadow\"socks\n", "unsupported protocol \"shadow\\\"socks\\n\""},
  };
  for (const auto& c : cases) {
    auto r = parseKey(c.protocol, link);
    ASSERT_FALSE(r.ok()) << c.protocol;
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_TRUE(parseKey("vless", link).ok());
  EXPECT_FALSE(parseKey("shadowsocks", link).ok());
  EXPECT_TRUE(parseKey("shadowsocks", "ss://YWVzLTEyOC1nY206dGVzdA@192.168.100.1:8888").ok());
}

TEST(ParseKey, TrimsWhiteSpace) {
  const std::string link = "vless://id@example.com:443?" + kReality;
  const std::string want = outcome(parseVless(link));
  ASSERT_EQ(want.rfind("example.com 443 ", 0), 0u) << want;
  for (std::string padded : {" " + link, link + "\n", "\t " + link + "\r\n",
                             "\xC2\xA0" + link + "\xE3\x80\x80\xE2\x80\xA9"}) {
    EXPECT_EQ(outcome(parseKey("vless", padded)), want) << padded;
  }
  const std::string ss = "ss://YWVzLTEyOC1nY206dGVzdA@192.168.100.1:8888#Example1";
  EXPECT_EQ(outcome(parseKey("shadowsocks", "\r\n" + ss + " \n")), outcome(parseShadowsocks(ss)));
  // The parsers themselves take trimmed text.
  EXPECT_FALSE(parseVless(link + "\n").ok());
}

TEST(Vless, MinimalLinkGoldenOutbound) {
  auto r = parseVless("vless://b831381d-6324-4d53-ad4f-8cda48b30811@example.com:443?" + kReality);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Host, "example.com");
  EXPECT_EQ(r->Port, 443);
  EXPECT_EQ(writeJson(r->Outbound, KeyOrder::Sorted),
            R"({"protocol":"vless","settings":{"vnext":[{"port":443,"users":[{"encryption":"none",)"
            R"("id":"b831381d-6324-4d53-ad4f-8cda48b30811"}]}]},"streamSettings":{"network":"tcp",)"
            R"("realitySettings":{"fingerprint":"chrome","publicKey":"KEY","serverName":)"
            R"("www.example.org","shortId":""},"security":"reality"},"tag":"proxy"})");
}

TEST(Vless, FullLinkGoldenOutbound) {
  // Capitalised scheme and keys, type RAW, a password beside the user name, a path and
  // a fragment that are ignored, escapes and "+" in values.
  auto r = parseVless(
      "VLESS://b831381d%2D6324:secret@[2001:db8::1]:0443/some/path?TYPE=RAW&SECURITY=Reality"
      "&SNI=Www.Example.org&pbk=AbC-_d&FP=Firefox&flow=xtls-rprx-vision&sid=0a1B"
      "&spx=%2Fsearch%3Fq%3D1+2&extra=ignored#My%20Server");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Host, "2001:db8::1");
  EXPECT_EQ(r->Port, 443);
  EXPECT_EQ(
      writeJson(r->Outbound, KeyOrder::Sorted),
      R"({"protocol":"vless","settings":{"vnext":[{"port":443,"users":[{"encryption":"none",)"
      R"("flow":"xtls-rprx-vision","id":"b831381d-6324"}]}]},"streamSettings":{"network":"tcp",)"
      R"("realitySettings":{"fingerprint":"Firefox","publicKey":"AbC-_d","serverName":)"
      R"("Www.Example.org","shortId":"0a1B","spiderX":"/search?q=1 2"},"security":"reality"},)"
      R"("tag":"proxy"})");
  // The server entry has no address until the bring-up writes one.
  const JsonValue& server = r->Outbound.find("settings")->find("vnext")->asArray().at(0);
  EXPECT_EQ(server.find("address"), nullptr);
}

TEST(Vless, AcceptedVariants) {
  struct Case {
    std::string link;
    std::string want;  // Host, Port and selected outbound values
  } cases[] = {
      {"vless://id@1.2.3.4:65535?" + kReality, "1.2.3.4 65535"},
      {"vless://id@example.com:00001?" + kReality, "example.com 1"},
      {"vless://id@[::ffff:1.2.3.4]:8443?" + kReality, "::ffff:1.2.3.4 8443"},
      {"vless://id@[fe80::1%25eth0]:443?" + kReality, "fe80::1%eth0 443"},
      {"vless://@example.com:443?" + kReality, "example.com 443 id="},
      {"vless://a%40b:pw@example.com:443?" + kReality, "example.com 443 id=a@b"},
      {"vless://a+b@example.com:443?" + kReality, "example.com 443 id=a+b"},
      {"vless://id@example.com:443?" + kReality + "&type=tcp", "example.com 443"},
      {"vless://id@example.com:443?" + kReality + "&type=", "example.com 443"},
      {"vless://id@example.com:443?" + kReality + "&sid=&spx=&flow=&fp=", "example.com 443"},
      {"vless://id@example.com:443?" + kReality + "&fp=CHROME", "example.com 443 fp=CHROME"},
      // The first value of a repeated key wins; a pair that cannot be decoded is skipped.
      {"vless://id@example.com:443?" + kReality + "&fp=a&fp=b", "example.com 443 fp=a"},
      {"vless://id@example.com:443?" + kReality + "&fp=%zz&fp=b", "example.com 443 fp=b"},
      {"vless://id@example.com:443?security=reality&sni=%zz&sni=x&pbk=KEY", "example.com 443"},
      {"vless://id@example.com:443?&&" + kReality + "&&", "example.com 443"},
      {"vless://id@example.com:443/?" + kReality + "#", "example.com 443"},
  };
  for (const auto& c : cases) {
    auto r = parseVless(c.link);
    ASSERT_TRUE(r.ok()) << c.link << ": " << r.error().message();
    std::string got = r->Host + " " + std::to_string(r->Port);
    const JsonValue& user =
        r->Outbound.find("settings")->find("vnext")->asArray().at(0).find("users")->asArray().at(0);
    const JsonValue& reality = *r->Outbound.find("streamSettings")->find("realitySettings");
    if (c.want.find("id=") != std::string::npos) got += " id=" + user.find("id")->asString();
    if (c.want.find("fp=") != std::string::npos) {
      got += " fp=" + reality.find("fingerprint")->asString();
    }
    EXPECT_EQ(got, c.want) << c.link;
    EXPECT_EQ(r->Outbound.find("streamSettings")->find("network")->asString(), "tcp");
    EXPECT_EQ(user.find("flow"), nullptr) << c.link;
    EXPECT_EQ(reality.find("spiderX"), nullptr) << c.link;
    EXPECT_EQ(reality.find("shortId")->asString(), "") << c.link;
  }
}

TEST(Vless, Refusals) {
  const std::string sec = "The VLESS link uses an unsupported setting: security=";
  const std::string type = "The VLESS link uses an unsupported setting: type=";
  struct Case {
    std::string link, want;
  } cases[] = {
      {"", kVlessInvalid},
      {"vmess://id@example.com:443?" + kReality, kVlessInvalid},
      {"vless:id@example.com:443?" + kReality, kVlessInvalid},  // no authority
      {"vless://example.com:443?" + kReality, kVlessInvalid},   // no user information
      {"vless://id@:443?" + kReality, kVlessInvalid},
      {"vless://id@example.com?" + kReality, kVlessInvalid},
      {"vless://id@example.com:?" + kReality, kVlessInvalid},
      {"vless://id@example.com:0?" + kReality, kVlessInvalid},
      {"vless://id@example.com:65536?" + kReality, kVlessInvalid},
      {"vless://id@example.com:99999999999999999999443?" + kReality, kVlessInvalid},
      {"vless://id@example.com:44a?" + kReality, kVlessInvalid},
      {"vless://id@example.com:-443?" + kReality, kVlessInvalid},
      {"vless://id@example.com:443:443?" + kReality, kVlessInvalid},
      {"vless://id@2001:db8::1:443?" + kReality, kVlessInvalid},  // IPv6 without brackets
      {"vless://id@[2001:db8::1:443?" + kReality, kVlessInvalid},
      {"vless://id@[example.com]:443?" + kReality, kVlessInvalid},
      {"vless://id@[1.2.3.4]:443?" + kReality, kVlessInvalid},
      {"vless://id@exa mple.com:443?" + kReality, kVlessInvalid},
      {"vless://id@example.com%2F:443?" + kReality, kVlessInvalid},
      {"vless://i%zzd@example.com:443?" + kReality, kVlessInvalid},
      {"vless://id:p%4@example.com:443?" + kReality, kVlessInvalid},
      {"vless://i d@example.com:443?" + kReality, kVlessInvalid},
      {"vless://id@example.com:443/a%2?" + kReality, kVlessInvalid},
      {"vless://id@example.com:443?" + kReality + "#100%", kVlessInvalid},
      {"vless://id@exam\x01ple.com:443?" + kReality, kVlessInvalid},
      {"vless://id@example.com:443?" + kReality + "#name\x7f", kVlessInvalid},
      {"vless://id@example.com:443?" + kReality + "\n&fp=x", kVlessInvalid},
      // Settings, in the order they are checked.
      {"vless://id@example.com:443?sni=a&pbk=b", sec + "none."},
      {"vless://id@example.com:443?security=&sni=a&pbk=b", sec + "none."},
      {"vless://id@example.com:443?security=TLS&sni=a&pbk=b", sec + "tls."},
      {"vless://id@example.com:443?security=none&type=ws", sec + "none."},
      {"vless://id@example.com:443?" + kReality + "&type=ws", type + "ws."},
      {"vless://id@example.com:443?" + kReality + "&Type=GRPC", type + "grpc."},
      {"vless://id@example.com:443?security=reality&type=xhttp", type + "xhttp."},
      {"vless://id@example.com:443?security=reality&sni=&pbk=KEY", kVlessInvalid},
      {"vless://id@example.com:443?security=reality&sni=a", kVlessInvalid},
      {"vless://id@example.com:443?security=reality&pbk=KEY&sni=%zz", kVlessInvalid},
      {"vless://id@example.com:443?security=reality&pbk=KEY&sni", kVlessInvalid},
  };
  for (const auto& c : cases) {
    auto r = parseVless(c.link);
    ASSERT_FALSE(r.ok()) << c.link << " -> " << outcome(r);
    EXPECT_EQ(r.error().message(), c.want) << c.link;
  }
}

TEST(Vless, KeyCaseSpellingsAllRead) {
  // Keys are matched without regard to case, values keep theirs.
  auto r = parseVless("vless://id@example.com:443?Security=REALITY&Sni=A.example&PBK=Key&Sid=AB");
  ASSERT_TRUE(r.ok()) << r.error().message();
  const JsonValue& reality = *r->Outbound.find("streamSettings")->find("realitySettings");
  EXPECT_EQ(reality.find("serverName")->asString(), "A.example");
  EXPECT_EQ(reality.find("publicKey")->asString(), "Key");
  EXPECT_EQ(reality.find("shortId")->asString(), "AB");
}

constexpr const char* kSip002Golden =
    R"({"protocol":"shadowsocks","settings":{"servers":[{"method":"aes-128-gcm",)"
    R"("password":"test","port":8888}]},"tag":"proxy"})";

TEST(Shadowsocks, Sip002Examples) {
  struct Case {
    std::string link, want;
  } cases[] = {
      {"ss://YWVzLTEyOC1nY206dGVzdA@192.168.100.1:8888#Example1",
       std::string("192.168.100.1 8888 ") + kSip002Golden},
      {"ss://cmM0LW1kNTpwYXNzd2Q@192.168.100.1:8888/?plugin=obfs-local%3Bobfs%3Dhttp#Example2",
       std::string("error: ") + kPlugins},
      {"ss://2022-blake3-aes-256-gcm:YctPZ6U7xPPcU%2Bgp3u%2B0tx%2FtRizJN9K8y%2BuKlW2qjlI%3D"
       "@192.168.100.1:8888#Example3",
       R"(192.168.100.1 8888 {"protocol":"shadowsocks","settings":{"servers":[{"method":)"
       R"("2022-blake3-aes-256-gcm","password":"YctPZ6U7xPPcU+gp3u+0tx/tRizJN9K8y+uKlW2qjlI=",)"
       R"("port":8888}]},"tag":"proxy"})"},
      {"ss://2022-blake3-aes-256-gcm:YctPZ6U7xPPcU%2Bgp3u%2B0tx%2FtRizJN9K8y%2BuKlW2qjlI%3D"
       "@192.168.100.1:8888/?plugin=v2ray-plugin%3Bserver#Example3",
       std::string("error: ") + kPlugins},
      {"ss://YmYtY2ZiOnRlc3Q@192.168.100.1:8888/?plugin=url-encoded-plugin-argument-value"
       "&unsupported-arguments=should-be-ignored#Dummy+profile+name",
       std::string("error: ") + kPlugins},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(parseShadowsocks(c.link)), c.want) << c.link;
}

TEST(Shadowsocks, AllFormsGiveTheSameOutbound) {
  const std::string plain = "chacha20-ietf-poly1305:p@ss:w/rd+?~>!";
  const std::string hostport = "198.51.100.7:8388";
  using base64::Alphabet;
  const std::string std64 = base64::encode(plain, Alphabet::Standard, false);
  const std::string url64 = base64::encode(plain, Alphabet::UrlSafe, false);
  ASSERT_NE(std64, url64);  // the text exercises both alphabets
  const std::string whole = plain + "@" + hostport;
  const std::vector<std::string> links = {
      "ss://chacha20-ietf-poly1305:p%40ss:w%2Frd+%3F~%3E!@" + hostport,
      "ss://" + url64 + "@" + hostport,
      "ss://" + base64::encode(plain, Alphabet::UrlSafe, true) + "@" + hostport,
      "ss://" + std64 + "@" + hostport + "#name",
      "ss://" + base64::encode(plain, Alphabet::Standard, true) + "@" + hostport + "/",
      "SS://" + url64 + "@" + hostport + "/?outline=1&x=%zz#n",  // other queries are ignored
      "ss://" + url64 + "@" + hostport + "/any/thing",
      "ss://" + base64::encode(whole, Alphabet::UrlSafe, false) + "///#My%20Server",
      "ss://" + base64::encode(whole, Alphabet::Standard, true),
      "ss://" + base64::encode(whole, Alphabet::Standard, false) + "/",
      "ss://CHACHA20-IETF-POLY1305:p%40ss:w%2Frd+%3F~%3E!@" + hostport,  // method in capitals
      "ss://chacha20-ietf-poly1305:p%40ss:w%2Frd+%3F~%3E!@198.51.100.7:+8388",
  };
  const std::string want =
      R"(198.51.100.7 8388 {"protocol":"shadowsocks","settings":{"servers":[{"method":)"
      R"("chacha20-ietf-poly1305","password":"p@ss:w/rd+?~\u003e!","port":8388}]},)"
      R"("tag":"proxy"})";
  for (const auto& link : links) EXPECT_EQ(outcome(parseShadowsocks(link)), want) << link;
}

TEST(Shadowsocks, HostsAndPasswords) {
  using base64::Alphabet;
  struct Case {
    std::string link, host, password;
    int port;
  } cases[] = {
      {"ss://aes-256-gcm:pw@[2001:db8::1]:443", "2001:db8::1", "pw", 443},
      {"ss://" + base64::encode("aes-256-gcm:pw@[2001:db8::2]:443", Alphabet::UrlSafe, false),
       "2001:db8::2", "pw", 443},
      {"ss://aes-256-gcm:@example.com:1", "example.com", "", 1},  // empty password passes here
      {"ss://aes-256-gcm:a:b@c@example.com:65535", "example.com", "a:b@c", 65535},
      {"ss://" + base64::encode("aes-256-gcm:a@b@host:01", Alphabet::Standard, true), "host", "a@b",
       1},
  };
  for (const auto& c : cases) {
    auto r = parseShadowsocks(c.link);
    ASSERT_TRUE(r.ok()) << c.link << ": " << r.error().message();
    EXPECT_EQ(r->Host, c.host) << c.link;
    EXPECT_EQ(r->Port, c.port) << c.link;
    const JsonValue& server = r->Outbound.find("settings")->find("servers")->asArray().at(0);
    EXPECT_EQ(server.find("password")->asString(), c.password) << c.link;
    EXPECT_EQ(server.find("address"), nullptr);
  }
}

TEST(Shadowsocks, Refusals) {
  using base64::Alphabet;
  auto b64 = [](std::string_view s) { return base64::encode(s, Alphabet::UrlSafe, false); };
  const std::string ui = "YWVzLTEyOC1nY206dGVzdA";  // aes-128-gcm:test
  struct Case {
    std::string link, want;
  } cases[] = {
      {"", kSsInvalid},
      {"ss:/", kSsInvalid},
      {"ss://", kSsInvalid},
      {"ss:" + ui + "@host:1", kSsInvalid},
      {"vless://" + ui + "@host:1", kSsInvalid},
      {"ss://" + ui + "@host", kSsInvalid},
      {"ss://" + ui + "@host:", kSsInvalid},
      {"ss://" + ui + "@host:0", kSsInvalid},
      {"ss://" + ui + "@host:65536", kSsInvalid},
      {"ss://" + ui + "@host:-1", kSsInvalid},
      {"ss://" + ui + "@host:+", kSsInvalid},
      {"ss://" + ui + "@host:8a", kSsInvalid},
      {"ss://" + ui + "@host:99999999999999999999", kSsInvalid},
      {"ss://" + ui + "@:8388", kSsInvalid},
      {"ss://" + ui + "@[]:8388", kSsInvalid},
      {"ss://" + ui + "@2001:db8::1:8388", kSsInvalid},  // IPv6 without brackets
      {"ss://" + ui + "@[2001:db8::1]8388", kSsInvalid},
      {"ss://" + ui + "@[2001:db8::1:8388", kSsInvalid},
      {"ss://" + ui + "@ho]st:8388", kSsInvalid},
      {"ss://:pw@host:8388", kSsInvalid},  // empty method
      {"ss://" + b64(":pw") + "@host:8388", kSsInvalid},
      {"ss://" + b64("nocolon") + "@host:8388", kSsInvalid},
      {"ss://%zz@host:8388", kSsInvalid},
      {"ss://not base64@host:8388", kSsInvalid},
      {"ss://aes-128-gcm:a#b@host:8388", kSsInvalid},            // "#" cuts the key short
      {"ss://" + b64("aes-128-gcm:pw") + "/#name", kSsInvalid},  // no "@" once decoded
      {"ss://" + b64("aes-128-gcm:pw@host:8388\n"), kSsInvalid},
      {"ss://" + b64("aes-128-gcmpw@host:8388"), kSsInvalid},
      {"ss://" + b64("aes-128-gcm:pw@host:8388") + "?plugin=x", kSsInvalid},  // not base64
      {"ss://" + b64(std::string("aes-128-gcm:pw@ho\0st:8388", 25)),
       kSsInvalid},  // control character in host
      {"ss://aes-128-gcm:pw@ho\tst:8388", kSsInvalid},
      // Plugins, wherever the tail names one, in any case; checked before the rest.
      {"ss://" + ui + "@host:8388/?plugin=obfs", kPlugins},
      {"ss://" + ui + "@host:8388?x=1&plugin=", kPlugins},
      {"SS://" + ui + "@HOST:8388/?PLUGIN=OBFS", kPlugins},
      {"ss://" + ui + "@host:8388/plugin=", kPlugins},
      {"ss://%zz@host:0/?Plugin=x", kPlugins},
      // Methods outside the table, lower-cased in the message.
      {"ss://rc4-md5:pw@host:8388", "The Shadowsocks encryption rc4-md5 isn't supported."},
      {"ss://" + b64("RC4-MD5:pw") + "@host:8388",
       "The Shadowsocks encryption rc4-md5 isn't supported."},
      {"ss://" + b64("AES-128-CFB:pw@host:8388"),
       "The Shadowsocks encryption aes-128-cfb isn't supported."},
      {"ss://none:pw@host:8388", "The Shadowsocks encryption none isn't supported."},
  };
  for (const auto& c : cases) {
    auto r = parseShadowsocks(c.link);
    ASSERT_FALSE(r.ok()) << c.link << " -> " << outcome(r);
    EXPECT_EQ(r.error().message(), c.want) << c.link;
  }
}

TEST(Shadowsocks, EveryMethodInTheTable) {
  for (const char* m : {"aes-128-gcm", "aes-256-gcm", "chacha20-poly1305", "chacha20-ietf-poly1305",
                        "xchacha20-poly1305", "xchacha20-ietf-poly1305", "2022-blake3-aes-128-gcm",
                        "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305"}) {
    auto r = parseShadowsocks(std::string("ss://") + m + ":pw@host:8388");
    ASSERT_TRUE(r.ok()) << m << ": " << r.error().message();
    EXPECT_EQ(
        r->Outbound.find("settings")->find("servers")->asArray().at(0).find("method")->asString(),
        m);
  }
}

}  // namespace
}  // namespace vantik
