#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/netaddr.h"

namespace vantik {
namespace {

IPAddr addr(std::string_view s) {
  auto a = parseAddr(s);
  EXPECT_TRUE(a.ok()) << s << ": " << a.error().message();
  return a.ok() ? *a : IPAddr();
}

IPPrefix prefix(std::string_view s) {
  auto p = parsePrefix(s);
  EXPECT_TRUE(p.ok()) << s << ": " << p.error().message();
  return p.ok() ? *p : IPPrefix();
}

TEST(IPAddr, ParseAndCanonicalText) {
  struct Case {
    const char* in;
    int family;
    const char* text;
  } cases[] = {
      {"0.0.0.0", 4, "0.0.0.0"},
      {"255.255.255.255", 4, "255.255.255.255"},
      {"10.111.222.1", 4, "10.111.222.1"},
      {"0.10.100.0", 4, "0.10.100.0"},
      {"::", 6, "::"},
      {"0:0:0:0:0:0:0:0", 6, "::"},
      {"::1", 6, "::1"},
      {"1::", 6, "1::"},
      {"2001:0DB8:0000:0000:0000:FF00:0042:8329", 6, "2001:db8::ff00:42:8329"},
      {"2001:db8:0:0:0:0:2:1", 6, "2001:db8::2:1"},
      // A single zero group is written out, not compressed.
      {"2001:db8:0:1:1:1:1:1", 6, "2001:db8:0:1:1:1:1:1"},
      {"2001:db8::1:1:1:1:1", 6, "2001:db8:0:1:1:1:1:1"},
      {"1:2:3:4:5:6:7::", 6, "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", 6, "0:2:3:4:5:6:7:8"},
      // The longest run is compressed; on a tie, the first.
      {"2001:0:0:1:0:0:0:1", 6, "2001:0:0:1::1"},
      {"2001:db8:0:0:1:0:0:1", 6, "2001:db8::1:0:0:1"},
      {"1:0:0:2:0:0:0:0", 6, "1:0:0:2::"},
      {"0:0:1:2:3:4:5:6", 6, "::1:2:3:4:5:6"},
      {"fe80::abcd:1", 6, "fe80::abcd:1"},
      {"8000::", 6, "8000::"},
      // IPv4-mapped addresses keep the dotted tail; other embedded forms do not.
      {"::ffff:192.0.2.1", 6, "::ffff:192.0.2.1"},
      {"::FFFF:c000:0201", 6, "::ffff:192.0.2.1"},
      {"0:0:0:0:0:ffff:1.2.3.4", 6, "::ffff:1.2.3.4"},
      {"::ffff:0:0", 6, "::ffff:0.0.0.0"},
      {"::1.2.3.4", 6, "::102:304"},
      {"64:ff9b::192.0.2.33", 6, "64:ff9b::c000:221"},
      {"1:2:3:4:5:6:1.2.3.4", 6, "1:2:3:4:5:6:102:304"},
      {"::fffe:1.2.3.4", 6, "::fffe:102:304"},
  };
  for (const auto& c : cases) {
    auto a = parseAddr(c.in);
    ASSERT_TRUE(a.ok()) << c.in << ": " << a.error().message();
    EXPECT_EQ(a->is4() ? 4 : a->is6() ? 6 : 0, c.family) << c.in;
    EXPECT_EQ(a->toString(), c.text) << c.in;
    auto again = parseAddr(a->toString());
    ASSERT_TRUE(again.ok()) << c.text;
    EXPECT_EQ(*again, *a) << c.in;
  }
}

TEST(IPAddr, RandomIPv6TextRoundTrips) {
  std::mt19937 rng(5952);
  for (int i = 0; i < 5000; ++i) {
    std::array<uint8_t, 16> b{};
    for (int g = 0; g < 8; ++g) {
      if (rng() % 2 == 0) continue;  // many zero groups, to exercise "::"
      uint32_t v = rng() % 4 == 0 ? 1 : rng();
      b[2 * g] = static_cast<uint8_t>(v >> 8);
      b[2 * g + 1] = static_cast<uint8_t>(v);
    }
    IPAddr a = IPAddr::from16(b);
    std::string text = a.toString();
    auto back = parseAddr(text);
    ASSERT_TRUE(back.ok()) << text << ": " << back.error().message();
    EXPECT_EQ(*back, a) << text;
    EXPECT_EQ(text.find(":::"), std::string::npos) << text;
    EXPECT_EQ(text.find("::"), text.rfind("::")) << text;
  }
}

TEST(IPAddr, ParseRefusesMalformedText) {
  const char* cases[] = {
      "",
      "1.2.3",
      "1.2.3.4.5",
      "01.2.3.4",
      "1.2.3.04",
      "00.1.1.1",
      "0000.1.1.1",
      "256.1.1.1",
      "1.2.3.1000",
      " 1.2.3.4",
      "1.2.3.4 ",
      "1..2.3",
      "1.2.3.",
      ".1.2.3",
      "0x1.2.3.4",
      "1.2.3.-4",
      "1.2.3.+4",
      "1234",
      "localhost",
      "1.2.3.4/32",
      "1.2.3.4%1",
      // IPv6
      ":",
      ":::",
      ":1::",
      "1:::2",
      "1::2::3",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7:8::",
      "::1:2:3:4:5:6:7:8",
      "1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:",
      ":1:2:3:4:5:6:7",
      "12345::",
      "00000::",
      "g::",
      "::-1",
      "[::1]",
      "fe80::1%eth0",
      "fe80::1%",
      "::1 ",
      // Embedded IPv4
      "::ffff:01.2.3.4",
      "::ffff:1.2.3",
      "::ffff:256.2.3.4",
      "1:2:3:4:5:6:7:1.2.3.4",
      "1:2:3:4:5:1.2.3.4",
      "1:2:3:4:5:6::1.2.3.4",
      "::1.2.3.4:5",
      "::1.2.3.4.5",
      "1.2.3.4::",
  };
  for (const char* c : cases) {
    auto a = parseAddr(c);
    EXPECT_FALSE(a.ok()) << "accepted " << c << " as " << a->toString();
    if (!a.ok()) {
      EXPECT_EQ(a.error().message().rfind("invalid IP address \"", 0), 0u) << c;
    }
  }
  auto zone = parseAddr("fe80::1%eth0");
  ASSERT_FALSE(zone.ok());
  EXPECT_EQ(zone.error().message(), "invalid IP address \"fe80::1%eth0\": zones are not supported");
}

TEST(IPAddr, MappedAddressesAndRawForms) {
  IPAddr mapped = addr("::ffff:1.2.3.4");
  IPAddr v4 = addr("1.2.3.4");
  EXPECT_TRUE(mapped.is6());
  EXPECT_TRUE(mapped.is4In6());
  EXPECT_NE(mapped, v4);
  EXPECT_EQ(mapped.unmap(), v4);
  EXPECT_TRUE(mapped.unmap().is4());
  EXPECT_EQ(mapped.as4(), (std::array<uint8_t, 4>{}));  // not IPv4 until unmapped
  EXPECT_EQ(v4.unmap(), v4);
  EXPECT_EQ(addr("::1.2.3.4").unmap(), addr("::1.2.3.4"));  // not mapped
  EXPECT_FALSE(v4.is4In6());
  EXPECT_EQ(IPAddr().unmap(), IPAddr());

  EXPECT_EQ(v4.as16(), mapped.as16());
  EXPECT_EQ(IPAddr::from16(v4.as16()), mapped);  // 16 bytes always give IPv6
  EXPECT_EQ(IPAddr::from4(uint32_t{0x01020304}), v4);
  EXPECT_EQ(IPAddr::from4(std::array<uint8_t, 4>{1, 2, 3, 4}), v4);
  EXPECT_EQ(v4.toUint32(), 0x01020304u);
  EXPECT_EQ(v4.as4(), (std::array<uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(mapped.toUint32(), 0u);
  EXPECT_EQ(addr("255.255.255.255").toUint32(), 0xffffffffu);

  IPAddr none;
  EXPECT_FALSE(none.isValid());
  EXPECT_EQ(none.bitLen(), 0);
  EXPECT_EQ(none.toString(), "invalid IP");
  EXPECT_EQ(v4.bitLen(), 32);
  EXPECT_EQ(mapped.bitLen(), 128);
}

TEST(IPAddr, OrderIsInvalidThenIPv4ThenIPv6) {
  std::vector<IPAddr> want = {IPAddr(),        addr("0.0.0.0"),         addr("1.2.3.4"),
                              addr("1.2.3.5"), addr("255.255.255.255"), addr("::"),
                              addr("::1"),     addr("::ffff:0.0.0.0"),  addr("2001:db8::"),
                              addr("ffff::")};
  std::vector<IPAddr> got(want.rbegin(), want.rend());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

TEST(IPPrefix, ParseFormatAndMask) {
  struct Case {
    const char* in;
    const char* addr;
    int bits;
    const char* maskedText;
  } cases[] = {
      {"10.111.222.1/24", "10.111.222.1", 24, "10.111.222.0/24"},
      {"0.0.0.0/0", "0.0.0.0", 0, "0.0.0.0/0"},
      {"255.255.255.255/0", "255.255.255.255", 0, "0.0.0.0/0"},
      {"1.2.3.4/32", "1.2.3.4", 32, "1.2.3.4/32"},
      {"100.127.1.1/10", "100.127.1.1", 10, "100.64.0.0/10"},
      {"5.6.7.9/31", "5.6.7.9", 31, "5.6.7.8/31"},
      {"::/0", "::", 0, "::/0"},
      {"8000::/1", "8000::", 1, "8000::/1"},
      {"2001:db8::1/127", "2001:db8::1", 127, "2001:db8::/127"},
      {"2001:DB8:FFFF::/33", "2001:db8:ffff::", 33, "2001:db8:8000::/33"},
      {"::ffff:1.2.3.4/128", "::ffff:1.2.3.4", 128, "::ffff:1.2.3.4/128"},
      {"::ffff:1.2.3.4/100", "::ffff:1.2.3.4", 100, "::ffff:0.0.0.0/100"},
  };
  for (const auto& c : cases) {
    IPPrefix p = prefix(c.in);
    EXPECT_TRUE(p.isValid()) << c.in;
    EXPECT_EQ(p.addr(), addr(c.addr)) << c.in;
    EXPECT_EQ(p.bits(), c.bits) << c.in;
    EXPECT_EQ(p.toString(), std::string(c.addr) + "/" + std::to_string(c.bits)) << c.in;
    EXPECT_EQ(p.masked().toString(), c.maskedText) << c.in;
    EXPECT_EQ(p.masked().masked(), p.masked()) << c.in;
  }
  EXPECT_TRUE(prefix("1.2.3.4/8").is4());
  EXPECT_TRUE(prefix("::ffff:1.2.3.4/120").is6());
}

TEST(IPPrefix, ParseRefusesMalformedText) {
  const char* cases[] = {
      "1.2.3.4",
      "1.2.3.4/",
      "1.2.3.4/33",
      "1.2.3.4/-1",
      "1.2.3.4/+8",
      "1.2.3.4/08",
      "1.2.3.4/0008",
      "1.2.3.4/ 8",
      "1.2.3.4/8 ",
      "1.2.3.4/0x10",
      "/24",
      "1.2.3.4/24/1",
      "01.2.3.4/8",
      "::/129",
      "::/1000",
      "fe80::1%eth0/64",
      "1.2.3/24",
      "1.2.3.4//24",
      "::ffff:1.2.3.4/129",
  };
  for (const char* c : cases) {
    auto p = parsePrefix(c);
    EXPECT_FALSE(p.ok()) << "accepted " << c << " as " << p->toString();
  }
  auto bad = parsePrefix("10.0.0.0/33");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid IP prefix \"10.0.0.0/33\": bad length after '/'");
}

TEST(IPPrefix, ValidityOfBuiltValues) {
  EXPECT_FALSE(IPPrefix().isValid());
  EXPECT_EQ(IPPrefix().toString(), "invalid Prefix");
  EXPECT_FALSE(IPPrefix(addr("1.2.3.4"), 33).isValid());
  EXPECT_FALSE(IPPrefix(addr("1.2.3.4"), -1).isValid());
  EXPECT_FALSE(IPPrefix(IPAddr(), 0).isValid());
  EXPECT_TRUE(IPPrefix(addr("::"), 128).isValid());
  EXPECT_FALSE(IPPrefix(addr("1.2.3.4"), 33).masked().isValid());
}

TEST(IPPrefix, Contains) {
  struct Case {
    const char* prefix;
    const char* addr;
    bool want;
  } cases[] = {
      {"10.0.0.0/8", "10.255.1.1", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "9.255.255.255", false},
      {"10.111.222.1/24", "10.111.222.200", true},  // host bits of the prefix ignored
      {"10.111.222.1/24", "10.111.223.1", false},
      {"100.64.0.0/10", "100.127.255.255", true},
      {"100.64.0.0/10", "100.128.0.0", false},
      {"100.64.0.0/10", "100.63.255.255", false},
      {"0.0.0.0/0", "255.255.255.255", true},
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/32", "1.2.3.5", false},
      {"0.0.0.0/0", "::ffff:1.2.3.4", false},  // no family crossing
      {"::/0", "1.2.3.4", false},
      {"::ffff:0.0.0.0/96", "1.2.3.4", false},
      {"::ffff:0.0.0.0/96", "::ffff:1.2.3.4", true},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/33", "2001:db8:8000::", false},
      {"8000::/1", "7fff::", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prefix(c.prefix).contains(addr(c.addr)), c.want) << c.prefix << " " << c.addr;
  }
  EXPECT_FALSE(IPPrefix().contains(addr("1.2.3.4")));
  EXPECT_FALSE(IPPrefix(addr("1.2.3.4"), 40).contains(addr("1.2.3.4")));
  EXPECT_FALSE(prefix("0.0.0.0/0").contains(IPAddr()));
}

TEST(IPPrefix, Overlaps) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"10.0.0.0/8", "10.1.2.3/8", true},
      {"10.111.222.0/24", "10.1.2.3/8", true},
      {"10.111.222.0/24", "10.111.223.0/24", false},
      {"172.16.9.0/24", "172.16.0.1/12", true},
      {"169.254.19.0/24", "169.254.7.9/16", true},
      {"192.168.20.0/24", "192.168.21.5/24", false},
      {"0.0.0.0/0", "203.0.113.0/24", true},
      {"1.2.3.4/0", "255.0.0.0/8", true},  // length 0 overlaps every IPv4 prefix
      {"5.6.7.8/32", "5.6.7.9/32", false},
      {"5.6.7.8/31", "5.6.7.9/32", true},
      {"::/0", "1.2.3.4/32", false},
      {"::/0", "0.0.0.0/0", false},
      {"::ffff:10.0.0.0/104", "10.0.0.0/8", false},
      {"2001:db8::/32", "2001:db8:1::/48", true},
      {"2001:db8::/32", "2001:db9::/32", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prefix(c.a).overlaps(prefix(c.b)), c.want) << c.a << " " << c.b;
    EXPECT_EQ(prefix(c.b).overlaps(prefix(c.a)), c.want) << c.b << " " << c.a;
  }
  EXPECT_FALSE(IPPrefix().overlaps(prefix("0.0.0.0/0")));
  EXPECT_FALSE(prefix("0.0.0.0/0").overlaps(IPPrefix(addr("1.2.3.4"), 33)));
}

TEST(NetaddrDeathTest, ConstantThatDoesNotParseEndsTheProcess) {
  EXPECT_EQ(mustParsePrefix("10.111.222.1/24").toString(), "10.111.222.1/24");
  EXPECT_EQ(mustParseAddr("8.8.8.8").toString(), "8.8.8.8");
  EXPECT_DEATH(mustParsePrefix("10.0.0.0/33"), "invalid IP prefix");
  EXPECT_DEATH(mustParseAddr("1.1.1"), "invalid IP address");
}

}  // namespace
}  // namespace vantik
