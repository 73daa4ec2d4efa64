#include "base/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantik {
namespace {

// All fields of a parsed URL on one line, so a table row shows the whole result.
std::string fields(const Url& u) {
  std::string s = "scheme=" + u.scheme;
  if (!u.opaque.empty()) s += " opaque=" + u.opaque;
  if (u.hasAuthority) s += " //";
  if (u.hasUser) s += " user=" + u.user;
  if (u.hasPassword) s += " password=" + u.password;
  s += " host=" + u.host + " port=" + u.port + " path=" + u.path;
  if (u.rawPath != u.path) s += " rawPath=" + u.rawPath;
  if (u.hasQuery) s += " ?" + u.rawQuery;
  if (!u.fragment.empty()) s += " #" + u.fragment;
  return s;
}

TEST(Url, Parses) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://dns.example/dns-query", "scheme=https // host=dns.example port= path=/dns-query"},
      {"HTTPS://User:Pa%20ss@Dns.Example:8443/a%2Fb?x=1&y#frag%21",
       "scheme=https // user=User password=Pa ss host=Dns.Example port=8443 path=/a/b "
       "rawPath=/a%2Fb ?x=1&y #frag!"},
      {"vless://id@[2001:db8::1]:443?q",
       "scheme=vless // user=id host=2001:db8::1 port=443 path= ?q"},
      {"x://[fe80::1%25en%300]/", "scheme=x // host=fe80::1%en00 port= path=/"},
      {"x://[::ffff:192.0.2.1]", "scheme=x // host=::ffff:192.0.2.1 port= path="},
      {"x://@h", "scheme=x // user= host=h port= path="},
      {"x://a:@h", "scheme=x // user=a password= host=h port= path="},
      {"x://a@b@h:1", "scheme=x // user=a@b host=h port=1 path="},  // last "@" ends userinfo
      {"x://u+1@h", "scheme=x // user=u+1 host=h port= path="},
      {"x://h:", "scheme=x // host=h port= path="},
      {"x://h:007", "scheme=x // host=h port=007 path="},
      {"x://caf%C3%A9.example", "scheme=x // host=caf\xC3\xA9.example port= path="},
      {"x://h?a=b/c#d?e", "scheme=x // host=h port= path= ?a=b/c #d?e"},
      {"x://h/p?", "scheme=x // host=h port= path=/p ?"},
      {"x://", "scheme=x // host= port= path="},
      {"mailto:someone@example.com", "scheme=mailto opaque=someone@example.com host= port= path="},
      {"vless:id@h:443", "scheme=vless opaque=id@h:443 host= port= path="},
      {"/relative/path", "scheme= host= port= path=/relative/path"},
      {"a/b:c", "scheme= host= port= path=a/b:c"},
      {"", "scheme= host= port= path="},
  };
  for (const auto& c : cases) {
    auto r = parseUrl(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
    EXPECT_EQ(fields(*r), c.want) << c.in;
  }
}

TEST(Url, Rejects) {
  for (std::string in : {
           ":foo",                     // empty scheme
           "x://h:8a",                 // port with a letter
           "x://h:-1",                 //
           "x://h:1:2",                // colon in a host name
           "x://::1:443",              // IPv6 without brackets
           "x://[::1",                 // unclosed bracket
           "x://[::1]x",               // junk after the bracket
           "x://[::1]:4x",             //
           "x://[h]:1",                // not an IPv6 address
           "x://[1.2.3.4]",            //
           "x://[::1%en0]",            // zone not introduced by %25
           "x://[::1%25]",             // empty zone
           "x://[1::2::3]",            //
           "x://[1:2:3:4:5:6:7:8:9]",  //
           "x://[::1.2.3.256]",        //
           "x://[::01.2.3.4]",         // leading zero in an IPv4 field
           "x://h%41",                 // escaped ASCII in a host name
           "x://h%2",                  // cut-off escape
           "x://h%zz",                 //
           "x://h st",                 // blank in a host name
           "x://h]",                   //
           "x://u%@h",                 // bad escape in the user name
           "x://u:p%g0@h",             // ... and in the password
           "x://u^@h",                 // not a userinfo character
           "x://h/%",                  // bad escape in the path
           "x://h#%",                  // ... and in the fragment
           "x://h\x01",                // control characters anywhere
           "x://h/\x7f",               //
           "x://h#\t",                 //
           "a:b/c:d:e f\n",            //
           "1x:y",                     // a first segment with a colon that is no scheme
           "a_b:c/d",                  //
       }) {
    auto r = parseUrl(in);
    EXPECT_FALSE(r.ok()) << in << " -> " << fields(*r);
  }
}

TEST(Url, IPv6Forms) {
  for (std::string ok :
       {"::", "::1", "1::", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7::", "::2:3:4:5:6:7:8", "fe80::1:2",
        "::ffff:1.2.3.4", "1:2:3:4:5:6:1.2.3.4", "ABCD:ef01::"}) {
    EXPECT_TRUE(parseUrl("x://[" + ok + "]").ok()) << ok;
  }
  for (std::string bad : {"", ":", ":::", "1:", ":1", "1:2:3:4:5:6:7",
                          "1:2:3:4:5:6:7:8::", "12345::", "g::", "::1.2.3",
                          "1.2.3.4::", "1:2:3:4:5:6:7:1.2.3.4", "1:2:3:4:5:6::1.2.3.4"}) {
    EXPECT_FALSE(parseUrl("x://[" + bad + "]").ok()) << bad;
  }
}

TEST(Url, Unescape) {
  EXPECT_EQ(*pathUnescape("a+b%20c%2B"), "a+b c+");
  EXPECT_EQ(*queryUnescape("a+b%20c%2B"), "a b c+");
  EXPECT_EQ(*queryUnescape("%e2%82%AC"), "\xE2\x82\xAC");
  for (std::string bad : {"%", "%a", "a%", "%g1", "%1g", "x%2"}) {
    EXPECT_FALSE(pathUnescape(bad).ok()) << bad;
    EXPECT_FALSE(queryUnescape(bad).ok()) << bad;
  }
}

TEST(Url, ParseQuery) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string in;
    Pairs want;
  } cases[] = {
      {"", {}},
      {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {"a=1=2&b&c=", {{"a", "1=2"}, {"b", ""}, {"c", ""}}},
      {"&&a=1&&", {{"a", "1"}}},
      {"=v", {{"", "v"}}},
      {"k+1=v+1%2B&k%3D=%26", {{"k 1", "v 1+"}, {"k=", "&"}}},
      {"bad%=1&ok=1&k=%zz&s=a;b", {{"ok", "1"}, {"s", "a;b"}}},  // undecodable pairs skipped
  };
  for (const auto& c : cases) EXPECT_EQ(parseQuery(c.in), c.want) << c.in;
}

TEST(Url, SplitAndJoinHostPort) {
  struct Case {
    std::string in;
    bool ok;
    std::string host, port;
  } cases[] = {
      {"example.com:443", true, "example.com", "443"},
      {"[2001:db8::1]:8388", true, "2001:db8::1", "8388"},
      {"[::1]:", true, "::1", ""},
      {":80", true, "", "80"},
      {"h:+1", true, "h", "+1"},  // the port text is the caller's to check
      {"example.com", false, "", ""},
      {"[::1]", false, "", ""},
      {"::1:443", false, "", ""},
      {"[::1]:443:1", false, "", ""},
      {"[::1]x:443", false, "", ""},
      {"[::1:443", false, "", ""},
      {"h]:443", false, "", ""},
      {"h[:443", false, "", ""},
      {"[a]b]:443", false, "", ""},
  };
  for (const auto& c : cases) {
    auto r = splitHostPort(c.in);
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    if (!r) continue;
    EXPECT_EQ(r->host, c.host) << c.in;
    EXPECT_EQ(r->port, c.port) << c.in;
  }
  EXPECT_EQ(joinHostPort("10.0.0.1", "8443"), "10.0.0.1:8443");
  EXPECT_EQ(joinHostPort("2001:db8::1", "443"), "[2001:db8::1]:443");
  auto back = splitHostPort(joinHostPort("fe80::1%eth0", "53"));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->host, "fe80::1%eth0");
}

}  // namespace
}  // namespace vantik
