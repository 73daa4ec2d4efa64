// The browsers' ClientHello layouts. Each was read off real hellos captured
// on loopback (tests/data/tls13/*-hello.hex, refreshed by
// scripts/tls13-capture-hellos.sh); tests/tls13_layout_test.cc checks the
// builder's output against those captures.
#include <algorithm>

#include "net/tls13/crypto.h"
#include "net/tls13/layout.h"

namespace vantik::net::tls13 {
namespace {

// Chromium 156 as Debian ships it: GREASE in the cipher list, groups, key
// shares, versions, signature algorithms and two extensions (first and last);
// every other extension permuted per hello; X25519MLKEM768 share; ALPS on its
// current code point; ECH GREASE with payloads of the lengths seen.
const Layout kChrome = {
    .name = "chrome",
    .note = "Debian chromium 156, captured",
    .cipherSuites = {kGrease, 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9,
                     0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035},
    .extensions = {kGrease, 0x0033, 0x0000, 0x000b, 0x0017, 0xca34, 0x000a, 0x000d, 0x0012, 0x002b,
                   0x0010, 0x0023, 0xfe0d, 0x0005, 0x002d, 0x001b, 0xff01, 0x44cd, kGrease},
    .shuffle = true,
    .groups = {kGrease, kX25519MlKem768, kX25519, kSecp256r1, kSecp384r1},
    .keyShares = {kGrease, kX25519MlKem768, kX25519},
    .versions = {kGrease, 0x0304, 0x0303},
    .signatureAlgorithms = {kGrease, 0x0904, 0x0905, 0x0906, 0x0403, 0x0804, 0x0401, 0x0503, 0x0805,
                            0x0501, 0x0806, 0x0601},
    .alpn = {"h2", "http/1.1"},
    .alps = {"h2"},
    .certCompression = {0x0002},
    .pskModes = {1},
    .echAeads = {0x0001},
    .echPayloadLengths = {144, 176, 208},
    // Sent unchanged in every captured hello.
    .fixedBodies = {{0xca34,
                     {
                         0x00, 0xb8, 0x05, 0x82, 0xdf, 0x13, 0x02, 0x01, 0x05, 0x82, 0xdf, 0x13,
                         0x02, 0x06, 0x05, 0x82, 0xdf, 0x13, 0x02, 0x0d, 0x05, 0x82, 0xdf, 0x13,
                         0x02, 0x0e, 0x05, 0x82, 0xdf, 0x13, 0x02, 0x0f, 0x05, 0x82, 0xdf, 0x13,
                         0x02, 0x12, 0x05, 0x82, 0xdf, 0x13, 0x02, 0x13, 0x05, 0x82, 0xdf, 0x13,
                         0x02, 0x14, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x07, 0x08,
                         0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x08, 0x08, 0x83, 0x9a, 0x64,
                         0x8c, 0x9b, 0x2d, 0x01, 0x09, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d,
                         0x01, 0x0a, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x0b, 0x08,
                         0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x0c, 0x08, 0x83, 0x9a, 0x64,
                         0x8c, 0x9b, 0x2d, 0x01, 0x0d, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d,
                         0x01, 0x12, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x13, 0x04,
                         0xd6, 0x79, 0x09, 0x01, 0x04, 0xd6, 0x79, 0x09, 0x04, 0x04, 0xd6, 0x79,
                         0x09, 0x05, 0x04, 0xd6, 0x79, 0x09, 0x06, 0x04, 0xd6, 0x79, 0x09, 0x07,
                         0x04, 0xd6, 0x79, 0x09, 0x08, 0x04, 0xd6, 0x79, 0x09, 0x0a, 0x04, 0xd6,
                         0x79, 0x09, 0x0b, 0x04, 0xd6, 0x79, 0x09, 0x0c, 0x04, 0xd6, 0x79, 0x09,
                         0x0d, 0x04, 0xd6, 0x79, 0x09, 0x0f,
                     }}},
};

// Firefox ESR 153 as Debian ships it: fixed order, no GREASE, three key
// shares, delegated credentials, record_size_limit, three certificate
// compression algorithms, ECH GREASE with either AEAD seen.
const Layout kFirefox = {
    .name = "firefox",
    .note = "Debian firefox-esr 153, captured",
    .cipherSuites = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030, 0xc00a,
                     0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035},
    .extensions = {0x0000, 0x0017, 0xff01, 0x000a, 0x000b, 0x0023, 0x0010, 0x0005, 0x0022, 0x0012,
                   0x0033, 0x002b, 0x000d, 0x002d, 0x001c, 0x001b, 0xfe0d},
    .groups = {kX25519MlKem768, kX25519, kSecp256r1, kSecp384r1, 0x0019, 0x0100, 0x0101},
    .keyShares = {kX25519MlKem768, kX25519, kSecp256r1},
    .versions = {0x0304, 0x0303},
    .signatureAlgorithms = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601,
                            0x0203, 0x0201},
    .alpn = {"h2", "http/1.1"},
    .certCompression = {0x0001, 0x0002, 0x0003},
    .recordSizeLimit = 0x4001,
    .delegatedCredentials = {0x0403, 0x0503, 0x0603, 0x0203},
    .pskModes = {1},
    .echAeads = {0x0001, 0x0003},
    .echPayloadLengths = {239},
};

Layout randomized(bool alpn) {
  // One seed per process, for both randomized layouts.
  static const uint64_t seed = [] {
    Bytes r = randomBytes(8);
    uint64_t v = 0;
    for (uint8_t b : r) v = v << 8 | b;
    return v;
  }();
  Layout l = randomizedLayout(seed, alpn);
  l.name = alpn ? "randomized" : "randomized no alpn";
  return l;
}

// Every accepted name and the layout that serves it: "chrome" and "firefox"
// (today's browsers, above), a past version's layout (browsers.cc), or one
// of the drawn choices.
struct Name {
  std::string_view name;
  std::string_view layout;
};
constexpr Name kNames[] = {
    {"chrome", "chrome"},
    {"hellochrome_auto", "chrome"},
    {"edge", "chrome"},
    {"helloedge_auto", "chrome"},
    {"firefox", "firefox"},
    {"hellofirefox_auto", "firefox"},
    {"safari", "safari 18"},
    {"hellosafari_auto", "safari 18"},
    {"ios", "safari 18"},
    {"helloios_auto", "safari 18"},
    {"android", "android 11 okhttp"},
    {"helloandroid_11_okhttp", "android 11 okhttp"},
    {"360", "360 11.0"},
    {"hello360_auto", "360 11.0"},
    {"qq", "qq 11.1"},
    {"helloqq_auto", "qq 11.1"},
    {"random", "*random"},
    {"randomized", "*randomized"},
    {"hellorandomized", "*randomized"},
    {"hellorandomizedalpn", "*randomized"},
    {"randomizednoalpn", "*randomizednoalpn"},
    {"hellorandomizednoalpn", "*randomizednoalpn"},
    // The versioned names "random" picks from.
    {"hellofirefox_99", "firefox 99"},
    {"hellofirefox_102", "firefox 99"},
    {"hellofirefox_105", "firefox 99"},
    {"hellofirefox_120", "firefox 120"},
    {"hellochrome_83", "chrome 83"},
    {"hellochrome_87", "chrome 87"},
    {"hellochrome_96", "chrome 96"},
    {"hellochrome_100", "chrome 96"},
    {"hellochrome_102", "chrome 96"},
    {"hellochrome_106_shuffle", "chrome 106 shuffle"},
    {"hellochrome_120", "chrome 120"},
    {"hellochrome_131", "chrome 131"},
    {"helloios_13", "ios 13"},
    {"helloios_14", "ios 14"},
    {"helloedge_85", "chrome 87"},
    {"helloedge_106", "chrome 106 shuffle"},
    {"hellosafari_16_0", "ios 14"},
    {"hello360_11_0", "360 11.0"},
    {"helloqq_11_1", "qq 11.1"},
    // Further versions. The PSK variants send a first connection's hello:
    // no session is ever resumed.
    {"hellofirefox_55", "firefox 55"},
    {"hellofirefox_56", "firefox 55"},
    {"hellofirefox_63", "firefox 63"},
    {"hellofirefox_65", "firefox 65"},
    {"hellochrome_58", "chrome 58"},
    {"hellochrome_62", "chrome 58"},
    {"hellochrome_70", "chrome 70"},
    {"hellochrome_72", "chrome 72"},
    {"helloios_11_1", "ios 11.1"},
    {"helloios_12_1", "ios 11.1"},
    {"hello360_7_5", "360 7.5"},
    {"hellochrome_100_psk", "chrome 96"},
    {"hellochrome_112_psk_shuf", "chrome 106 shuffle"},
    {"hellochrome_114_padding_psk_shuf", "chrome 106 shuffle"},
    {"hellochrome_115_pq", "chrome 115 pq"},
    {"hellochrome_115_pq_psk", "chrome 115 pq"},
    {"hellochrome_120_pq", "chrome 120 pq"},
};
constexpr size_t kFirstVersioned = 22, kVersionedCount = 19;

const Layout* layoutFor(std::string_view key) {
  if (key == "chrome") return &kChrome;
  if (key == "firefox") return &kFirefox;
  if (key == "*random") {
    static const Layout* picked = [] {
      Bytes r = randomBytes(4);
      uint32_t v = uint32_t(r[0]) << 24 | uint32_t(r[1]) << 16 | uint32_t(r[2]) << 8 | r[3];
      return layoutFor(kNames[kFirstVersioned + v % kVersionedCount].layout);
    }();
    return picked;
  }
  if (key == "*randomized") {
    static const Layout l = randomized(true);
    return &l;
  }
  if (key == "*randomizednoalpn") {
    static const Layout l = randomized(false);
    return &l;
  }
  return browserLayout(key);
}

}  // namespace

bool Layout::offersTls13() const {
  return std::find(versions.begin(), versions.end(), 0x0304) != versions.end();
}

const Layout* findLayout(std::string_view name) {
  for (const auto& n : kNames) {
    if (n.name == name) return layoutFor(n.layout);
  }
  return nullptr;
}

const std::vector<std::string_view>& fingerprintNames() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> v;
    for (const auto& n : kNames) v.push_back(n.name);
    return v;
  }();
  return names;
}

const std::vector<std::string_view>& randomPickNames() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> v;
    for (size_t i = 0; i < kVersionedCount; ++i) v.push_back(kNames[kFirstVersioned + i].name);
    return v;
  }();
  return names;
}

std::vector<const Layout*> allLayouts() { return {&kChrome, &kFirefox}; }

}  // namespace vantik::net::tls13
