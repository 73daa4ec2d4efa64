// Past browser versions' ClientHello layouts. Where a capture exists it was
// read off the real hello bytes that Debian's testssl.sh package keeps
// (decoded by scripts/tls13-decode-client-simulation.py into
// tests/data/tls13/browsers/); the other layouts are derived from the nearest
// captures by the changes the browsers' vendors announced, each said in its
// note. tests/fingerprints_test.cc checks every layout against its capture.
#include <algorithm>
#include <initializer_list>

#include "net/tls13/layout.h"

namespace vantik::net::tls13 {
namespace {

using U16s = std::vector<uint16_t>;
constexpr uint16_t G = kGrease;

U16s without(U16s v, std::initializer_list<uint16_t> drop) {
  std::erase_if(v,
                [&](uint16_t x) { return std::find(drop.begin(), drop.end(), x) != drop.end(); });
  return v;
}

// Inserts `add` right after `after` (the GREASE slot when `after` is G).
U16s insertAfter(U16s v, uint16_t after, uint16_t add) {
  auto at = std::find(v.begin(), v.end(), after);
  v.insert(at == v.end() ? v.end() : at + 1, add);
  return v;
}

Layout inferred(Layout l, std::string_view name, std::string_view note,
                std::string_view capture = {}) {
  l.name = name;
  l.note = note;
  l.provenance = Provenance::Inferred;
  l.capture = capture;
  return l;
}

// ---- Chromium ----

const U16s kChromeSuites70 = {G,      0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f,
                              0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc013, 0xc014,
                              0x009c, 0x009d, 0x002f, 0x0035, 0x000a};
const U16s kChromeSigs70 = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201};

Layout chrome57Base() {  // Chrome 57 as captured, the fields the TLS 1.2-era hello keeps
  return {.cipherSuites = without(kChromeSuites70, {0x1301, 0x1302, 0x1303}),
          .extensions = {G, 0xff01, 0x0000, 0x0017, 0x0023, 0x000d, 0x0005, 0x0012, 0x0010, 0x7550,
                         0x000b, 0x000a, G, 0x0015},
          .groups = {G, kX25519, kSecp256r1, kSecp384r1},
          .signatureAlgorithms = kChromeSigs70,
          .alpn = {"h2", "http/1.1"}};
}

const Layout kChrome70 = {
    .name = "chrome 70",
    .note = "captured: testssl.sh Chrome 70 Win 10",
    .capture = "chrome70",
    .cipherSuites = kChromeSuites70,
    .extensions = {G, 0xff01, 0x0000, 0x0017, 0x0023, 0x000d, 0x0005, 0x0012, 0x0010, 0x7550,
                   0x000b, 0x0033, 0x002d, 0x002b, 0x000a, 0x001b, G, 0x0015},
    .groups = {G, kX25519, kSecp256r1, kSecp384r1},
    .keyShares = {G, kX25519},
    .versions = {G, 0x0304, 0x0303, 0x0302, 0x0301},
    .signatureAlgorithms = kChromeSigs70,
    .alpn = {"h2", "http/1.1"},
    .certCompression = {0x0002},
    .pskModes = {1},
};

// Chrome 73, 74, 78 and 79 as captured: one layout, the order Chromium kept
// until its extension shuffle.
const Layout kChrome73 = {
    .name = "chrome 73",
    .note = "captured: testssl.sh Chrome 73 (Win 10); Chrome 74, 78, 79 identical",
    .capture = "chrome73",
    .cipherSuites = kChromeSuites70,
    .extensions = {G, 0x0000, 0x0017, 0xff01, 0x000a, 0x000b, 0x0023, 0x0010, 0x0005, 0x000d,
                   0x0012, 0x0033, 0x002d, 0x002b, 0x001b, G, 0x0015},
    .groups = {G, kX25519, kSecp256r1, kSecp384r1},
    .keyShares = {G, kX25519},
    .versions = {G, 0x0304, 0x0303, 0x0302, 0x0301},
    .signatureAlgorithms = kChromeSigs70,
    .alpn = {"h2", "http/1.1"},
    .certCompression = {0x0002},
    .pskModes = {1},
};

Layout chrome83() {
  Layout l = kChrome73;
  l.cipherSuites = without(l.cipherSuites, {0x000a});
  l.signatureAlgorithms = without(l.signatureAlgorithms, {0x0201});
  return l;
}

Layout chrome87() {
  Layout l = chrome83();
  l.versions = {G, 0x0304, 0x0303};
  return l;
}

const Layout kChrome101 = {
    .name = "chrome 101",
    .note = "captured: testssl.sh Chrome 101 (Win 10); Edge 101 identical",
    .capture = "chrome101",
    .cipherSuites = without(kChromeSuites70, {0x000a}),
    .extensions = {G, 0x0000, 0x0017, 0xff01, 0x000a, 0x000b, 0x0023, 0x0010, 0x0005, 0x000d,
                   0x0012, 0x0033, 0x002d, 0x002b, 0x001b, kExtAlpsOld, G, 0x0015},
    .groups = {G, kX25519, kSecp256r1, kSecp384r1},
    .keyShares = {G, kX25519},
    .versions = {G, 0x0304, 0x0303},
    .signatureAlgorithms = without(kChromeSigs70, {0x0201}),
    .alpn = {"h2", "http/1.1"},
    .alps = {"h2"},
    .certCompression = {0x0002},
    .pskModes = {1},
};

Layout chromeShuffled() {  // Chrome 101's set in a fresh order per hello
  Layout l = kChrome101;
  l.shuffle = true;
  return l;
}

Layout withPq(Layout l, uint16_t group) {
  l.groups = insertAfter(l.groups, G, group);
  l.keyShares = insertAfter(l.keyShares, G, group);
  return l;
}

Layout chrome120() {  // the shuffled set plus ECH GREASE
  Layout l = chromeShuffled();
  l.extensions = insertAfter(l.extensions, kExtAlpsOld, kExtEchOuter);
  l.echAeads = {0x0001};
  l.echPayloadLengths = {144, 176, 208};
  return l;
}

// ---- Firefox ----

const U16s kFirefoxSigs = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806,
                           0x0401, 0x0501, 0x0601, 0x0203, 0x0201};
const U16s kFirefoxGroups = {kX25519, kSecp256r1, kSecp384r1, 0x0019, 0x0100, 0x0101};

Layout firefox53Base() {  // Firefox 53 as captured, the fields the TLS 1.2-era hello keeps
  return {.cipherSuites = {0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030, 0xc013, 0xc014, 0x0033,
                           0x0039, 0x002f, 0x0035, 0x000a},
          .extensions = {0x0015, 0x0000, 0x0017, 0xff01, 0x000a, 0x000b, 0x0023, 0x0010, 0x0005,
                         0x000d},
          .groups = kFirefoxGroups,
          .signatureAlgorithms = kFirefoxSigs,
          .alpn = {"h2", "http/1.1"}};
}

Layout firefox63() {  // Firefox 62 as captured, with the final version
  return {.cipherSuites = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030,
                           0xc013, 0xc014, 0x002f, 0x0035, 0x000a},
          .extensions = {0x0000, 0x0017, 0xff01, 0x000a, 0x000b, 0x0023, 0x0010, 0x0005, 0x0033,
                         0x002b, 0x000d, 0x002d, 0x0015},
          .groups = kFirefoxGroups,
          .keyShares = {kX25519, kSecp256r1},
          .versions = {0x0304, 0x0303, 0x0302, 0x0301},
          .signatureAlgorithms = kFirefoxSigs,
          .alpn = {"h2", "http/1.1"},
          .pskModes = {1}};
}

const Layout kFirefox66 = {
    .name = "firefox 66",
    .note = "captured: testssl.sh Firefox 66 (Win 8.1/10)",
    .capture = "firefox66",
    .cipherSuites = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030, 0xc00a,
                     0xc009, 0xc013, 0xc014, 0x0033, 0x0039, 0x002f, 0x0035, 0x000a},
    .extensions = {0x0000, 0x0017, 0xff01, 0x000a, 0x000b, 0x0023, 0x0010, 0x0005, 0x0033, 0x002b,
                   0x000d, 0x002d, 0x001c, 0x0015},
    .groups = kFirefoxGroups,
    .keyShares = {kX25519, kSecp256r1},
    .versions = {0x0304, 0x0303, 0x0302, 0x0301},
    .signatureAlgorithms = kFirefoxSigs,
    .alpn = {"h2", "http/1.1"},
    .recordSizeLimit = 0x4001,
    .pskModes = {1},
};

const Layout kFirefox100 = {
    .name = "firefox 100",
    .note = "captured: testssl.sh Firefox 100 (Win 10)",
    .capture = "firefox100",
    .cipherSuites = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030, 0xc00a,
                     0xc009, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035},
    .extensions = {0x0000, 0x0017, 0xff01, 0x000a, 0x000b, 0x0023, 0x0010, 0x0005, 0x0022, 0x0033,
                   0x002b, 0x000d, 0x002d, 0x001c, 0x0015},
    .groups = kFirefoxGroups,
    .keyShares = {kX25519, kSecp256r1},
    .versions = {0x0304, 0x0303},
    .signatureAlgorithms = kFirefoxSigs,
    .alpn = {"h2", "http/1.1"},
    .recordSizeLimit = 0x4001,
    .delegatedCredentials = {0x0403, 0x0503, 0x0603, 0x0203},
    .pskModes = {1},
};

Layout firefox120() {  // Firefox 100 plus ECH GREASE at the end
  Layout l = kFirefox100;
  l.extensions = insertAfter(l.extensions, 0x0015, kExtEchOuter);
  l.echAeads = {0x0001, 0x0003};
  l.echPayloadLengths = {239};
  return l;
}

// ---- Apple ----

const U16s kSafariSigs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805,
                          0x0805, 0x0501, 0x0806, 0x0601, 0x0201};

const Layout kSafari12Tls12 = {
    .name = "safari 12.1 (tls 1.2)",
    .note = "captured: testssl.sh Safari 12.1 (macOS 10.13.6)",
    .capture = "safari12_1_macos",
    .cipherSuites = {0xc02c, 0xc02b, 0xc024, 0xc023, 0xc00a, 0xc009, 0xcca9,
                     0xc030, 0xc02f, 0xc028, 0xc027, 0xc014, 0xc013, 0xcca8,
                     0x009d, 0x009c, 0x003d, 0x003c, 0x0035, 0x002f},
    .extensions = {0xff01, 0x0000, 0x0017, 0x000d, 0x0005, 0x3374, 0x0012, 0x0010, 0x000b, 0x000a},
    .groups = {kX25519, kSecp256r1, kSecp384r1, 0x0019},
    .signatureAlgorithms = kChromeSigs70,
    .alpn = {"h2", "h2-16", "h2-15", "h2-14", "spdy/3.1", "spdy/3", "http/1.1"},
};

// Safari 13.0 on macOS 10.14.6 as captured, with what the iOS 13.1 dump
// shows changed: TLS 1.3 suites in RFC order, NPN and the old ALPN ids gone.
Layout ios13() {
  return {.cipherSuites = {0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xc024, 0xc023, 0xc00a, 0xc009,
                           0xcca9, 0xc030, 0xc02f, 0xc028, 0xc027, 0xc014, 0xc013, 0xcca8, 0x009d,
                           0x009c, 0x003d, 0x003c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a},
          .extensions = {0xff01, 0x0000, 0x0017, 0x000d, 0x0005, 0x0012, 0x0010, 0x000b, 0x0033,
                         0x002d, 0x002b, 0x000a, 0x0015},
          .groups = {kX25519, kSecp256r1, kSecp384r1, 0x0019},
          .keyShares = {kX25519},
          .versions = {0x0304, 0x0303, 0x0302, 0x0301},
          .signatureAlgorithms = kSafariSigs,
          .alpn = {"h2", "http/1.1"},
          .pskModes = {1}};
}

const Layout kSafari15 = {
    .name = "safari 15.4",
    .note = "captured: testssl.sh Safari 15.4 (macOS 12.3.1)",
    .capture = "safari15_4_macos",
    .cipherSuites = {G,      0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9,
                     0xc030, 0xc02f, 0xcca8, 0xc00a, 0xc009, 0xc014, 0xc013,
                     0x009d, 0x009c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a},
    .extensions = {G, 0x0000, 0x0017, 0xff01, 0x000a, 0x000b, 0x0010, 0x0005, 0x000d, 0x0012,
                   0x0033, 0x002d, 0x002b, 0x001b, G, 0x0015},
    .groups = {G, kX25519, kSecp256r1, kSecp384r1, 0x0019},
    .keyShares = {G, kX25519},
    .versions = {G, 0x0304, 0x0303, 0x0302, 0x0301},
    .signatureAlgorithms = kSafariSigs,
    .alpn = {"h2", "http/1.1"},
    .certCompression = {0x0001},
    .pskModes = {1},
};

Layout safari18() {  // Safari 15.4 without ecdsa_sha1, as Safari 18.4 sends
  Layout l = kSafari15;
  l.signatureAlgorithms = without(l.signatureAlgorithms, {0x0203});
  return l;
}

// ---- Android ----

// Android 11's own stack as captured, with what OkHttp changes: no ECDSA-CBC
// suites, ALPN h2 and http/1.1.
Layout android11OkHttp() {
  return {.cipherSuites = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02c, 0xcca9, 0xc02f, 0xc030, 0xcca8,
                           0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035},
          .extensions = {0x0000, 0x0017, 0xff01, 0x000a, 0x000b, 0x0023, 0x0010, 0x0005, 0x000d,
                         0x0033, 0x002d, 0x002b, 0x0015},
          .groups = {kX25519, kSecp256r1, kSecp384r1},
          .keyShares = {kX25519},
          .versions = {0x0304, 0x0303, 0x0302, 0x0301},
          .signatureAlgorithms = kChromeSigs70,
          .alpn = {"h2", "http/1.1"},
          .pskModes = {1}};
}

// ---- Chromium 31, for the oldest 360 release ----

const Layout kChrome31 = {
    .name = "chrome 31",
    .note = "captured: testssl.sh Chrome 31 Win 7",
    .capture = "chrome31",
    .cipherSuites = {0xc02b, 0xc02f, 0x009e, 0x009c, 0xc00a, 0xc014, 0x0039, 0x0035, 0xc007, 0xc009,
                     0xc011, 0xc013, 0x0033, 0x0032, 0x0005, 0x0004, 0x002f, 0x000a},
    .extensions = {0x0000, 0xff01, 0x000a, 0x000b, 0x0023, 0x3374, 0x0010, 0x754f, 0x0005, 0x000d},
    .groups = {kSecp256r1, kSecp384r1, 0x0019},
    .signatureAlgorithms = {0x0401, 0x0501, 0x0201, 0x0403, 0x0503, 0x0203, 0x0402, 0x0202},
    .alpn = {"spdy/2", "spdy/3", "spdy/3.1", "http/1.1"},
};

std::vector<Layout> makeTable() {
  std::vector<Layout> t;
  t.push_back(
      inferred(chrome57Base(), "chrome 58",
               "inferred: the Chrome 57 capture without its TLS 1.3 draft parts (TLS 1.3 was "
               "off by default from 58 to 64; the Chrome 65 capture brings it back)"));
  t.push_back(kChrome70);
  t.push_back(inferred(kChrome73, "chrome 72",
                       "inferred between the Chrome 70 and Chrome 73 captures: taken equal to 73",
                       "chrome73"));
  t.push_back(inferred(chrome83(), "chrome 83",
                       "inferred: the Chrome 79 capture without 3DES and rsa_pkcs1_sha1 (both "
                       "absent from the Chrome 101 capture)"));
  t.push_back(inferred(chrome87(), "chrome 87",
                       "inferred between the Chrome 79 and Chrome 101 captures: chrome 83 with "
                       "TLS 1.0 and 1.1 no longer offered (gone from 84)"));
  t.push_back(inferred(kChrome101, "chrome 96",
                       "inferred between the Chrome 79 and Chrome 101 captures: ALPS shipped in "
                       "96, so taken equal to 101",
                       "chrome101"));
  t.push_back(kChrome101);
  t.push_back(inferred(chromeShuffled(), "chrome 106 shuffle",
                       "inferred: the Chrome 101 capture's set with the extension permutation "
                       "(trialled from 106, default from 110); GREASE first and last as in the "
                       "shuffled Chromium captures"));
  t.push_back(inferred(withPq(chromeShuffled(), kX25519Kyber768Draft00), "chrome 115 pq",
                       "inferred: chrome 106 shuffle with X25519Kyber768Draft00 first among groups "
                       "and key shares (Chromium's announcement for 115/116)"));
  t.push_back(inferred(chrome120(), "chrome 120",
                       "inferred: chrome 106 shuffle with ECH GREASE (on from 117)"));
  t.push_back(inferred(withPq(chrome120(), kX25519Kyber768Draft00), "chrome 120 pq",
                       "inferred: chrome 120 with X25519Kyber768Draft00 as in chrome 115 pq"));
  t.push_back(inferred(withPq(chrome120(), kX25519MlKem768), "chrome 131",
                       "inferred: chrome 120 with X25519MLKEM768 in place of Kyber (131), ALPS "
                       "still on its old code point"));
  t.push_back(inferred(firefox53Base(), "firefox 55",
                       "inferred: the Firefox 53 capture without its TLS 1.3 draft parts (that "
                       "55 and 56 offered the draft by default is not established)"));
  t.push_back(inferred(firefox63(), "firefox 63",
                       "inferred between the Firefox 62 and Firefox 66 captures: 62 with the "
                       "final TLS 1.3 version"));
  t.push_back(inferred(kFirefox66, "firefox 65",
                       "inferred between the Firefox 62 and Firefox 66 captures: taken equal to 66",
                       "firefox66"));
  t.push_back(inferred(kFirefox100, "firefox 99",
                       "inferred between the Firefox 71 and Firefox 100 captures: taken equal to "
                       "100 (also serves 102 and 105)",
                       "firefox100"));
  t.push_back(inferred(firefox120(), "firefox 120",
                       "inferred: the Firefox 100 capture with ECH GREASE (default from 119)"));
  t.push_back(inferred(kSafari12Tls12, "ios 11.1",
                       "inferred: the Safari 12.1 macOS 10.13.6 capture (TLS 1.2 only; iOS "
                       "offers TLS 1.3 from 12.2)",
                       "safari12_1_macos"));
  t.push_back(inferred(ios13(), "ios 13",
                       "inferred: the Safari 13.0 macOS 10.14.6 capture with the changes a partial "
                       "iOS 13.1 dump shows (suite order, no NPN, ALPN h2 and http/1.1)"));
  t.push_back(inferred(kSafari15, "ios 14",
                       "inferred between the Safari 13.0 and Safari 15.4 captures: taken equal to "
                       "15.4 (also serves Safari 16.0)",
                       "safari15_4_macos"));
  t.push_back(inferred(safari18(), "safari 18",
                       "inferred: the Safari 15.4 capture without ecdsa_sha1, as Safari 18.4's "
                       "published hello"));
  t.push_back(inferred(android11OkHttp(), "android 11 okhttp",
                       "inferred: the Android 11 native capture with OkHttp's suites and ALPN"));
  // 360 and QQ: no public capture, fingerprint or vendor statement about
  // their TLS exists; each takes the Chromium its release was built on. The
  // Chromium versions are the ones these releases' own user agents report
  // (recalled, not confirmed by any source at hand), so these are the least
  // certain layouts of the table.
  t.push_back(inferred(kChrome31, "360 7.5",
                       "inferred, unconfirmed base: 360 7.5 taken as Chromium 31; the Chrome 31 "
                       "capture",
                       "chrome31"));
  t.push_back(inferred(kChrome73, "360 11.0",
                       "inferred, unconfirmed base: 360 11.0 taken as Chromium 78; the Chrome 78 "
                       "capture (the same layout as Chrome 73's)",
                       "chrome78"));
  t.push_back(inferred(chrome87(), "qq 11.1",
                       "inferred, unconfirmed base: QQ 11.1 taken as Chromium 94; chrome 87, as "
                       "94 falls before ALPS (96)"));
  return t;
}

}  // namespace

const Layout* browserLayout(std::string_view name) {
  static const std::vector<Layout> table = makeTable();
  for (const auto& l : table) {
    if (l.name == name) return &l;
  }
  return nullptr;
}

}  // namespace vantik::net::tls13
