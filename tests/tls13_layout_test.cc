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

namespace vantik::net::tls13 {
namespace {

bool isGrease(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

std::string hex4(uint16_t v) {
  char b[5];
  snprintf(b, sizeof b, "%04x", v);
  return b;
}

// A ClientHello handshake message taken apart.
struct Hello {
  uint16_t recordVersion = 0;
  Bytes message;
  Bytes sessionId;
  std::vector<uint16_t> suites;
  std::vector<std::pair<uint16_t, Bytes>> extensions;

  const Bytes* ext(uint16_t t) const {
    for (const auto& [k, v] : extensions) {
      if (k == t) return &v;
    }
    return nullptr;
  }
};

std::vector<uint16_t> u16s(ByteView b) {
  std::vector<uint16_t> out;
  for (size_t i = 0; i + 1 < b.size(); i += 2) out.push_back(uint16_t(b[i] << 8 | b[i + 1]));
  return out;
}

Hello parseHello(ByteView message) {
  Hello h;
  h.message.assign(message.begin(), message.end());
  Reader r(message.subspan(4));
  uint16_t v;
  ByteView random, sid, suites, comp, exts;
  EXPECT_TRUE(r.u16(v) && r.bytes(32, random) && r.vec8(sid) && r.vec16(suites) && r.vec8(comp) &&
              r.vec16(exts) && r.empty());
  h.sessionId.assign(sid.begin(), sid.end());
  h.suites = u16s(suites);
  Reader er(exts);
  while (!er.empty()) {
    uint16_t t;
    ByteView body;
    if (!er.u16(t) || !er.vec16(body)) break;
    h.extensions.emplace_back(t, Bytes(body.begin(), body.end()));
  }
  return h;
}

// The handshake message out of the records of a captured line.
Hello parseRecords(const std::string& hexLine) {
  Bytes raw;
  for (size_t i = 0; i + 1 < hexLine.size(); i += 2) {
    raw.push_back(uint8_t(std::stoi(hexLine.substr(i, 2), nullptr, 16)));
  }
  Bytes msg;
  for (size_t at = 0; at + 5 <= raw.size();) {
    size_t n = size_t(raw[at + 3]) << 8 | raw[at + 4];
    msg.insert(msg.end(), raw.begin() + long(at + 5), raw.begin() + long(at + 5 + n));
    at += 5 + n;
  }
  Hello h = parseHello(msg);
  h.recordVersion = uint16_t(raw[1] << 8 | raw[2]);
  return h;
}

std::vector<Hello> loadCaptures(const std::string& name) {
  std::ifstream f(std::string(VANTIK_TLS13_DATA) + "/" + name + "-hello.hex");
  std::vector<Hello> out;
  std::string line;
  while (std::getline(f, line)) {
    if (!line.empty() && line[0] != '#') out.push_back(parseRecords(line));
  }
  return out;
}

std::string sha12(const std::string& s) {
  Bytes d = digest(HashKind::Sha256, asBytes(s));
  std::string out;
  for (int i = 0; i < 6; ++i) out += hex4(d[size_t(i)]).substr(2);
  return out;
}

// JA4 (FoxIO): t, version, d/i, counts, ALPN ends, then the hashes of the
// sorted suites and of the sorted extensions (without SNI and ALPN) with the
// signature algorithms in order; GREASE ignored everywhere.
std::string ja4(const Hello& h) {
  std::vector<uint16_t> suites, exts;
  for (uint16_t s : h.suites) {
    if (!isGrease(s)) suites.push_back(s);
  }
  for (const auto& [t, b] : h.extensions) {
    if (!isGrease(t)) exts.push_back(t);
  }
  std::string version = "12";
  if (const Bytes* sv = h.ext(0x002b)) {
    uint16_t best = 0;
    for (uint16_t v : u16s(ByteView(*sv).subspan(1))) {
      if (!isGrease(v)) best = std::max(best, v);
    }
    if (best == 0x0304) version = "13";
  }
  std::string alpn = "00";
  if (const Bytes* a = h.ext(0x0010); a && a->size() > 3) {
    alpn = {char((*a)[3]), char((*a)[3 + (*a)[2] - 1])};
  }
  char head[32];
  snprintf(head, sizeof head, "t%s%c%02zu%02zu%s", version.c_str(), h.ext(0) ? 'd' : 'i',
           std::min<size_t>(suites.size(), 99), std::min<size_t>(exts.size(), 99), alpn.c_str());
  std::sort(suites.begin(), suites.end());
  std::string a;
  for (uint16_t s : suites) a += (a.empty() ? "" : ",") + hex4(s);
  std::vector<uint16_t> sorted;
  for (uint16_t t : exts) {
    if (t != 0x0000 && t != 0x0010) sorted.push_back(t);
  }
  std::sort(sorted.begin(), sorted.end());
  std::string b;
  for (uint16_t t : sorted) b += (b.empty() ? "" : ",") + hex4(t);
  std::string sigs;
  if (const Bytes* s = h.ext(0x000d)) {
    for (uint16_t v : u16s(ByteView(*s).subspan(2))) {
      if (!isGrease(v)) sigs += (sigs.empty() ? "" : ",") + hex4(v);
    }
  }
  if (!sigs.empty()) b += "_" + sigs;
  return std::string(head) + "_" + sha12(a) + "_" + sha12(b);
}

// An extension body with the parts drawn per connection set aside.
std::string shape(uint16_t type, const Bytes& body) {
  auto greased = [&](size_t prefix) {
    std::string s = "list";
    for (uint16_t v : u16s(ByteView(body).subspan(prefix)))
      s += " " + (isGrease(v) ? "G" : hex4(v));
    return s;
  };
  switch (type) {
    case 0x000a:
    case 0x000d:
      return greased(2);
    case 0x002b:
      return greased(1);
    case 0x0033: {  // groups and share lengths
      std::string s = "shares";
      Reader r(ByteView(body).subspan(2));
      while (!r.empty()) {
        uint16_t g;
        ByteView k;
        if (!r.u16(g) || !r.vec16(k)) return "bad";
        s += " " + (isGrease(g) ? "G" : hex4(g)) + ":" + std::to_string(k.size());
      }
      return s;
    }
    case 0xfe0d:  // outer type and KDF; the AEAD and lengths are checked apart
      return "ech " + hex4(body[0]) + hex4(uint16_t(body[1] << 8 | body[2]));
    default: {
      std::string s;
      for (uint8_t c : body) s += hex4(c).substr(2);
      return s;
    }
  }
}

std::map<std::string, std::string> shapes(const Hello& h) {
  std::map<std::string, std::string> m;
  int greaseExt = 0;
  for (const auto& [t, b] : h.extensions) {
    std::string key = isGrease(t) ? "G" + std::to_string(greaseExt++) : hex4(t);
    m[key] = isGrease(t) ? std::to_string(b.size()) : shape(t, b);
  }
  return m;
}

std::vector<std::string> order(const Hello& h) {
  std::vector<std::string> o;
  for (const auto& [t, b] : h.extensions) o.push_back(isGrease(t) ? "G" : hex4(t));
  return o;
}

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
  auto caps = loadCaptures(e.capture);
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
