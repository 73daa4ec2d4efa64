#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"

using namespace std::chrono_literals;

namespace vantik {
namespace {

TEST(Format, Placeholders) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {format("%s: connected", "vless"), "vless: connected"},
      {format("bypass: %d entries, direct over %q", 3, "Wi-Fi"),
       "bypass: 3 entries, direct over \"Wi-Fi\""},
      {format("%v", std::optional<Error>()), "<nil>"},
      {format("%v", Error("boom")), "boom"},
      {format("100%%"), "100%"},
      {format("%s and %s", "one"), "one and %!s(MISSING)"},
      {format("x", 1), "x%!(EXTRA 1)"},
      {format("%d", int64_t{-9223372036854775807LL - 1}), "-9223372036854775808"},
      {format("%d", uint64_t{18446744073709551615ULL}), "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, Quote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"VLESS", "\"VLESS\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nnl\r\x07\x0b\x0c\x08", "\"tab\\there\\nnl\\r\\a\\v\\f\\b\""},
      {std::string("\x00\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"caf\xc3\xa9 \xe2\x80\xa6", "\"caf\xc3\xa9 \xe2\x80\xa6\""},  // printable UTF-8 stays
      {"\xff\xc3", "\"\\xff\\xc3\""},                                // invalid bytes
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xc2\x85", "\"\\u0085\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
  EXPECT_EQ(format("unsupported protocol %q", "VLESS"), "unsupported protocol \"VLESS\"");
}

TEST(Error, WrapKeepsCause) {
  Error root("access denied", ErrorKind::None, 5);
  Error w = Error::wrap("pipe", root);
  EXPECT_EQ(w.message(), "pipe: access denied");
  ASSERT_NE(w.cause(), nullptr);
  EXPECT_EQ(w.cause()->message(), "access denied");
  EXPECT_EQ(w.nativeCode(), 5);

  Error f = errorf("Couldn't set up the VPN adapter: %w", Error::wrap("routes", root));
  EXPECT_EQ(f.message(), "Couldn't set up the VPN adapter: routes: access denied");
  ASSERT_NE(f.cause(), nullptr);
  EXPECT_EQ(f.cause()->message(), "routes: access denied");
  EXPECT_EQ(f.nativeCode(), 5);

  Error plain = errorf("%v", root);  // %v does not wrap
  EXPECT_EQ(plain.cause(), nullptr);
  EXPECT_TRUE(Error("x", ErrorKind::Cancelled).is(ErrorKind::Cancelled));
  EXPECT_TRUE(Error::wrap("p", Error("x", ErrorKind::Eof)).is(ErrorKind::Eof));
}

TEST(Result, ValueAndError) {
  Result<int> good(7);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  Result<int> bad(Error("nope"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");
  Result<void> v;
  EXPECT_TRUE(v.ok());
  Result<void> e(Error("no"));
  EXPECT_EQ(format("%v", e), "no");
}

TEST(Context, CancelPropagatesToChildren) {
  auto parent = withCancel(Context::background());
  auto child = withCancel(parent.ctx);
  auto grandchild = withTimeout(child.ctx, 1h);
  EXPECT_FALSE(grandchild.ctx.cancelled());
  parent.cancel();
  EXPECT_TRUE(child.ctx.cancelled());
  EXPECT_TRUE(grandchild.ctx.cancelled());
  ASSERT_TRUE(grandchild.ctx.err().has_value());
  EXPECT_TRUE(grandchild.ctx.err()->is(ErrorKind::Cancelled));
  EXPECT_EQ(grandchild.ctx.err()->message(), "context canceled");
  parent.cancel();  // idempotent

  // A child of a cancelled parent starts cancelled.
  auto late = withCancel(parent.ctx);
  EXPECT_TRUE(late.ctx.cancelled());
  EXPECT_FALSE(Context::background().cancelled());
}

TEST(Context, DeadlineCancels) {
  auto c = withTimeout(Context::background(), 50ms);
  EXPECT_FALSE(c.ctx.cancelled());
  EXPECT_TRUE(c.ctx.done().waitFor(5s));
  EXPECT_TRUE(c.ctx.err()->is(ErrorKind::DeadlineExceeded));
  auto past = withDeadline(Context::background(), Clock::now() - 1s);
  EXPECT_TRUE(past.ctx.cancelled());
  // A child never outlives its parent's deadline.
  auto parent = withTimeout(Context::background(), 50ms);
  auto child = withTimeout(parent.ctx, 1h);
  ASSERT_TRUE(child.ctx.deadline().has_value());
  EXPECT_EQ(*child.ctx.deadline(), *parent.ctx.deadline());
  EXPECT_TRUE(child.ctx.done().waitFor(5s));
}

TEST(Context, SleepCtxAndWaitAny) {
  EXPECT_TRUE(sleepCtx(Context::background(), 10ms));
  auto c = withCancel(Context::background());
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    c.cancel();
  });
  auto start = Clock::now();
  EXPECT_FALSE(sleepCtx(c.ctx, 1h));
  EXPECT_LT(Clock::now() - start, 30s);
  t.join();

  Signal a, b;
  EXPECT_EQ(waitAny({a, b}, Clock::now() + 10ms), -1);
  std::thread raiser([&] {
    std::this_thread::sleep_for(20ms);
    b.raise();
  });
  EXPECT_EQ(waitAny({a, b}), 1);
  raiser.join();
  EXPECT_TRUE(a.raise());
  EXPECT_FALSE(a.raise());
  EXPECT_EQ(waitAny({a, b}), 0);
}

TEST(Context, ManyConcurrentCancels) {
  for (int round = 0; round < 50; ++round) {
    auto root = withCancel(Context::background());
    std::vector<CancelableContext> kids;
    for (int i = 0; i < 20; ++i) kids.push_back(withTimeout(root.ctx, 1ms * (i % 3)));
    std::atomic<int> woke{0};
    std::vector<std::thread> ts;
    for (auto& k : kids) {
      ts.emplace_back([&woke, &k] {
        k.ctx.done().wait();
        woke++;
      });
    }
    std::thread canceller([&] { root.cancel(); });
    for (auto& k : kids) k.cancel();
    canceller.join();
    for (auto& t : ts) t.join();
    EXPECT_EQ(woke.load(), 20);
  }
}

TEST(Strings, ToLowerUnicode) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"ABC xyz 09.EXE", "abc xyz 09.exe"},
      {"\xC3\x84RGER \xC3\x96\xC3\x9C", "\xC3\xA4rger \xC3\xB6\xC3\xBC"},  // ÄRGER ÖÜ
      {"\xCE\xA3\xCE\xA3", "\xCF\x83\xCF\x83"},  // ΣΣ: simple mapping, no final sigma
      {"\xC4\xB0", "i"},                         // İ
      {"\xE1\xBA\x9E", "\xC3\x9F"},              // ẞ -> ß
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // U+10400 -> U+10428
      {"\xC3\x9F\xE2\x84\xAA", "\xC3\x9Fk"},     // ß stays; KELVIN SIGN -> k
      {"A\xFF\xC3-B", "a\xFF\xC3-b"},            // bytes that are not UTF-8 stay
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toLowerUnicode(c.in), c.want) << c.in;
  }
}

TEST(Json, WriterEscapesExactly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"<a href=\"x\">&</a>", "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\""},
      {"line\nbreak\r\ttab\\", "\"line\\nbreak\\r\\ttab\\\\\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x08\x0c", "\"\\b\\f\""},
      {"sep\xe2\x80\xa8para\xe2\x80\xa9", "\"sep\\u2028para\\u2029\""},
      {"bad\xff\xfe end", "\"bad\xef\xbf\xbd\xef\xbf\xbd end\""},
      {"cut\xe2\x80", "\"cut\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                  // overlong
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // surrogate
      {"\xf0\x9f\x98\x80 \xe2\x80\xa6", "\"\xf0\x9f\x98\x80 \xe2\x80\xa6\""},
  };
  for (const auto& c : cases) EXPECT_EQ(writeJson(JsonValue(c.in)), c.want) << c.in;
}

TEST(Json, ObjectOrders) {
  JsonValue v = JsonValue::object();
  v["tag"] = "proxy";
  v["settings"]["vnext"].push(JsonValue::object())["port"] = 443;
  v["b"] = true;
  v["Z"] = nullptr;
  v["a"] = JsonValue::array();
  v.set("tag", "direct");  // replaces in place
  EXPECT_EQ(writeJson(v),
            R"({"tag":"direct","settings":{"vnext":[{"port":443}]},"b":true,"Z":null,"a":[]})");
  EXPECT_EQ(writeJson(v, KeyOrder::Sorted),
            R"({"Z":null,"a":[],"b":true,"settings":{"vnext":[{"port":443}]},"tag":"direct"})");
  JsonValue bytes = JsonValue::object();
  bytes["\xc3\xa9"] = 1;
  bytes["z"] = 2;
  EXPECT_EQ(writeJson(bytes, KeyOrder::Sorted), "{\"z\":2,\"\xc3\xa9\":1}");
}

TEST(Json, Parse) {
  auto v = parseJson(R"({"cmd":"status","n":-5,"a":[1,"x",null,true],"o":{}})");
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(v->find("cmd")->asString(), "status");
  EXPECT_EQ(v->find("n")->asInt(), -5);
  EXPECT_EQ(v->find("a")->asArray().size(), 4u);
  EXPECT_EQ(writeJson(*v), R"({"cmd":"status","n":-5,"a":[1,"x",null,true],"o":{}})");

  using namespace std::string_literals;
  for (const std::string& bad :
       {""s, "{"s, "{} x"s, "[1,]"s, "[01]"s, "nul"s, "\0"s, "{\"cmd\":\"status\"}\0junk {{{"s,
        "[1]\0"s, "1\0 2"s, "\"a\0b\""s, "\"a\"\0"s}) {
    EXPECT_FALSE(parseJson(bad).ok()) << bad;
  }
  for (const char* num : {"1.5", "1e3", "-0.0", "18446744073709551615", "-9223372036854775809"}) {
    auto f = parseJson(num);
    ASSERT_TRUE(f.ok()) << num;
    EXPECT_TRUE(f->isFloat()) << num;
    EXPECT_EQ(writeJson(*f), num);
  }
  EXPECT_EQ(parseJson("9223372036854775807")->asInt(), 9223372036854775807LL);
  EXPECT_EQ(parseJson("\"\\u00e9\xff\"")->asString(), "\xc3\xa9\xef\xbf\xbd");
  EXPECT_EQ(writeJson(*parseJson(R"({"k":1,"j":0,"k":2})")), R"({"j":0,"k":2})");
  EXPECT_EQ(writeJson(*parseJson(R"({"k":1,"j":0,"k":2})", RepeatedKeys::KeepAll)),
            R"({"k":1,"j":0,"k":2})");
  // Repeated keys in objects large enough to be searched through an index,
  // nested in each other: each keeps its last value where it last occurred.
  std::string big = "{", want = "{", inner = "{", innerWant = "{";
  for (int i = 0; i < 40; ++i) {
    const std::string k = "\"k" + std::to_string(i) + "\":";
    inner += k + std::to_string(i) + ",";
    if (i != 3) innerWant += k + std::to_string(i) + ",";
  }
  inner += "\"k3\":[3],\"k3\":\"three\"}";
  innerWant += "\"k3\":\"three\"}";
  for (int i = 0; i < 30; ++i) {
    const std::string k = "\"m" + std::to_string(i) + "\":";
    big += k + std::to_string(i) + ",";
    if (i != 0 && i != 20) want += k + std::to_string(i) + ",";
  }
  big += "\"m20\":{\"x\":1},\"m0\":" + inner + ",\"m20\":null,\"z\":1}";
  want += "\"m0\":" + innerWant + ",\"m20\":null,\"z\":1}";
  auto parsed = parseJson(big);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(writeJson(*parsed), want);

  std::string deep(kMaxJsonDepth + 1, '[');
  deep += std::string(kMaxJsonDepth + 1, ']');
  EXPECT_FALSE(parseJson(deep).ok());
}

}  // namespace
}  // namespace vantik

#include "base/base64.h"

namespace vantik {
namespace {

TEST(Base64, DecodeRules) {
  using base64::Alphabet;
  struct Case {
    const char* in;
    Alphabet alpha;
    bool padded;
    bool ok;
    std::string want;
  } cases[] = {
      {"", Alphabet::Standard, true, true, ""},
      {"YQ==", Alphabet::Standard, true, true, "a"},
      {"YWI=", Alphabet::Standard, true, true, "ab"},
      {"YWJj", Alphabet::Standard, true, true, "abc"},
      {"YQ", Alphabet::Standard, true, false, ""},   // padding required
      {"YQ=", Alphabet::Standard, true, false, ""},  // incomplete padding
      {"YQ==YQ==", Alphabet::Standard, true, false, ""},
      {"YQ", Alphabet::Standard, false, true, "a"},
      {"YQ==", Alphabet::Standard, false, false, ""},  // raw refuses "="
      {"Y", Alphabet::Standard, false, false, ""},
      {"YR==", Alphabet::Standard, true, true, "a"},  // non-zero unused bits
      {"Y\r\nW\nJj\n", Alphabet::Standard, true, true, "abc"},
      {"-_8", Alphabet::UrlSafe, false, true, "\xfb\xff"},
      {"-_8", Alphabet::Standard, false, false, ""},
      {"+/8=", Alphabet::Standard, true, true, "\xfb\xff"},
      {"+/8=", Alphabet::UrlSafe, true, false, ""},
      {"YW Jj", Alphabet::Standard, true, false, ""},
  };
  for (const auto& c : cases) {
    auto r = base64::decode(c.in, c.alpha, c.padded);
    EXPECT_EQ(r.ok(), c.ok) << c.in;
    if (r.ok() && c.ok) {
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
}

TEST(Base64, RoundTrip) {
  std::string data;
  for (int i = 0; i < 300; ++i) {
    data.push_back(static_cast<char>(i * 7));
    for (auto alpha : {base64::Alphabet::Standard, base64::Alphabet::UrlSafe}) {
      for (bool padded : {true, false}) {
        auto r = base64::decode(base64::encode(data, alpha, padded), alpha, padded);
        ASSERT_TRUE(r.ok());
        ASSERT_EQ(*r, data);
      }
    }
  }
  EXPECT_EQ(base64::encode("ab", base64::Alphabet::Standard, true), "YWI=");
}

}  // namespace
}  // namespace vantik
