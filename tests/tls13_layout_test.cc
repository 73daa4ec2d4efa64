// Our ClientHellos against the browsers' own, captured on loopback
// (tests/data/tls13/*-hello.hex, refreshed by scripts/tls13-capture-hellos.sh):
// the same JA4 fingerprint, computed here from the bytes, and the same
// structure once the parts drawn per connection are set aside (random,
// session ID, key share contents, GREASE values, the ECH GREASE payload and,
// for Chromium, the extension order).
#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "net/tls13/crypto.h"
#include "net/tls13/layout.h"
#include "tests/testutil/hello.h"

namespace vantik::net::tls13 {
namespace {

using namespace testutil;

Hello ours(const Layout& l) {
  HelloBuilder b(l, {"localhost", randomBytes(32), {}});
  std::vector<std::unique_ptr<KeyShare>> ks;
  auto msg = b.first({}, ks);
  EXPECT_TRUE(msg) << msg.error().message();
  Hello h = msg ? parseHello(*msg) : Hello{};
  h.recordVersion = 0x0301;
  return h;
}

struct Expect {
  const char* layout;
  const char* capture;
  const char* ja4;  // as the capture of the day showed it
};

class Tls13Layout : public ::testing::TestWithParam<Expect> {};

TEST_P(Tls13Layout, SameFingerprintAndStructureAsTheBrowser) {
  const Expect& e = GetParam();
  const Layout* l = findLayout(e.layout);
  ASSERT_NE(l, nullptr);
  auto caps = loadCaptures(std::string(VANTIK_TLS13_DATA) + "/" + e.capture + "-hello.hex");
  ASSERT_GE(caps.size(), 1u) << "no capture of " << e.capture;
  for (const Hello& cap : caps) {
    // Our JA4 code agrees with the value recorded for the browser.
    EXPECT_EQ(ja4(cap), e.ja4);
    for (int i = 0; i < 4; ++i) {
      Hello h = ours(*l);
      EXPECT_EQ(ja4(h), ja4(cap));
      EXPECT_EQ(h.recordVersion, cap.recordVersion);
      EXPECT_EQ(h.sessionId.size(), cap.sessionId.size());
      std::vector<std::string> hs, cs;
      for (uint16_t s : h.suites) hs.push_back(isGrease(s) ? "G" : hex4(s));
      for (uint16_t s : cap.suites) cs.push_back(isGrease(s) ? "G" : hex4(s));
      EXPECT_EQ(hs, cs);
      EXPECT_EQ(shapes(h), shapes(cap));
      EXPECT_EQ(h.message.size(),
                cap.message.size() - cap.ext(0xfe0d)->size() + h.ext(0xfe0d)->size());
      if (!l->shuffle) {
        EXPECT_EQ(order(h), order(cap));
      } else {
        // GREASE extensions first and last, as in every capture.
        EXPECT_EQ(order(h).front(), "G");
        EXPECT_EQ(order(h).back(), "G");
      }
      const Bytes& ech = *h.ext(0xfe0d);
      uint16_t aead = uint16_t(ech[3] << 8 | ech[4]);
      size_t payload = ech.size() - (6 + 2 + 32 + 2);
      EXPECT_NE(std::find(l->echAeads.begin(), l->echAeads.end(), aead), l->echAeads.end());
      EXPECT_NE(std::find(l->echPayloadLengths.begin(), l->echPayloadLengths.end(), payload),
                l->echPayloadLengths.end());
    }
  }
  // Every ECH GREASE AEAD and payload length the browser showed is one the
  // layout draws from.
  for (const Hello& cap : caps) {
    const Bytes& ech = *cap.ext(0xfe0d);
    uint16_t aead = uint16_t(ech[3] << 8 | ech[4]);
    EXPECT_NE(std::find(l->echAeads.begin(), l->echAeads.end(), aead), l->echAeads.end());
    size_t payload = ech.size() - (6 + 2 + 32 + 2);
    EXPECT_NE(std::find(l->echPayloadLengths.begin(), l->echPayloadLengths.end(), payload),
              l->echPayloadLengths.end());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Browsers, Tls13Layout,
    ::testing::Values(Expect{"chrome", "chromium", "t13d1517h2_8daaf6152771_cb7bf5808d99"},
                      Expect{"firefox", "firefox", "t13d1617h2_86a278354501_3cbfd9057e0d"}),
    [](const auto& info) { return std::string(info.param.layout); });

TEST(Tls13Hello, PerConnectionPartsDiffer) {
  const Layout* l = findLayout("chrome");
  std::set<std::vector<std::string>> orders;
  std::set<Bytes> randoms;
  for (int i = 0; i < 8; ++i) {
    Hello h = ours(*l);
    orders.insert(order(h));
    randoms.insert(Bytes(h.message.begin() + 6, h.message.begin() + 38));
    // The two GREASE extensions never share a value.
    EXPECT_NE(h.extensions.front().first, h.extensions.back().first);
    // The GREASE key share uses the supported_groups GREASE value.
    const Bytes& groups = *h.ext(0x000a);
    const Bytes& ks = *h.ext(0x0033);
    EXPECT_EQ(groups[2], ks[2]);
    EXPECT_EQ(groups[3], ks[3]);
  }
  EXPECT_GT(orders.size(), 1u);
  EXPECT_EQ(randoms.size(), 8u);
}

TEST(Tls13Hello, SessionIdAtItsOffsetAndSniOnlyForNames) {
  const Layout* l = findLayout("firefox");
  Bytes sid(32, 0xab);
  HelloBuilder b(*l, {"", sid, {"http/1.1"}});
  std::vector<std::unique_ptr<KeyShare>> ks;
  auto msg = b.first({}, ks);
  ASSERT_TRUE(msg);
  EXPECT_EQ((*msg)[HelloBuilder::kSessionIdOffset - 1], 32);
  EXPECT_TRUE(std::equal(sid.begin(), sid.end(), msg->begin() + HelloBuilder::kSessionIdOffset));
  Hello h = parseHello(*msg);
  EXPECT_EQ(h.ext(0x0000), nullptr);
  EXPECT_EQ(ja4(h).substr(0, 10), "t13i1616h1");
  ASSERT_EQ(ks.size(), 3u);
  EXPECT_TRUE(ks[1]->x25519Private().has_value());
}

TEST(Tls13Hello, PaddingBringsMidSizedHellosTo512) {
  Layout l;
  l.cipherSuites = {0x1301};
  l.extensions = {0x0000, 0x000a, 0x0033, 0x002b, 0x0015};
  l.groups = {kX25519};
  l.keyShares = {kX25519};
  l.versions = {0x0304};
  for (size_t nameLen : {10, 150, 200, 400}) {
    HelloBuilder b(l, {std::string(nameLen, 'a'), randomBytes(32), {}});
    std::vector<std::unique_ptr<KeyShare>> ks;
    auto msg = b.first({}, ks);
    ASSERT_TRUE(msg);
    Hello h = parseHello(*msg);
    size_t unpadded = msg->size() - (h.ext(0x0015) ? 4 + h.ext(0x0015)->size() : 0);
    if (unpadded >= 256 && unpadded < 512) {
      EXPECT_EQ(msg->size(), 512u) << nameLen;
    } else {
      EXPECT_EQ(h.ext(0x0015), nullptr) << nameLen;
    }
  }
}

}  // namespace
}  // namespace vantik::net::tls13
