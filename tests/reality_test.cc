// The REALITY handshake pieces: the sealed session ID as our TLS client sends
// it (opened again here as a server would), the HMAC-signed certificate check
// and its fallback, the crawl numbers and the links a crawl follows.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "base/crypto/aead.h"
#include "base/crypto/kdf.h"
#include "base/crypto/x25519.h"
#include "proxycore/config/proxy.h"
#include "proxycore/reality/crawl.h"
#include "proxycore/reality/handshake.h"

namespace vantik::proxycore::reality {
namespace {

namespace tls = net::tls13;
using tls::ByteView;

struct ServerKeys {
  crypto::X25519Key priv{}, pub{};
  ServerKeys() { EXPECT_TRUE(crypto::x25519Generate(priv, pub).ok()); }
};

// The ClientHello handshake message of a started client (first record).
tls::Bytes helloMessage(tls::Client& c) {
  tls::Bytes out = c.takeOutput();
  EXPECT_GE(out.size(), 5u);
  size_t n = size_t(out[3]) << 8 | out[4];
  return tls::Bytes(out.begin() + 5, out.begin() + 5 + long(n));
}

config::RealitySettings settingsFor(const ServerKeys& k, std::string fp = "chrome") {
  config::RealitySettings s;
  s.serverName = "example.com";
  s.fingerprint = std::move(fp);
  s.publicKey = k.pub;
  s.shortId = {0xab, 0, 0, 0, 0, 0, 0, 0};
  return s;
}

// Opens a sealed hello as a server holding the private key would, given the
// client's X25519 private key (the server side of the agreement is the same).
SessionId openAsServer(const tls::Bytes& msg, const AuthKey& key) {
  tls::Bytes aad = msg;
  std::fill_n(aad.begin() + kSessionIdOffset, 32, 0);
  auto aead = crypto::Aead::create(crypto::AeadKind::Aes256Gcm, key);
  SessionId plain{};
  auto n = aead->open(std::span(msg).subspan(6 + 20, 12), aad,
                      std::span(msg).subspan(kSessionIdOffset, 32), plain);
  EXPECT_TRUE(n.ok()) << (n.ok() ? "" : n.error().message());
  return plain;
}

TEST(RealitySeal, EveryLayoutSealsAnOpenableSessionId) {
  ServerKeys k;
  for (std::string fp : {"chrome", "firefox", "safari", "ios", "android", "edge"}) {
    auto attempt = std::make_shared<Attempt>();
    auto cfg = clientConfig(settingsFor(k, fp), "192.0.2.1", attempt, [] { return 0x01020304u; });
    ASSERT_TRUE(cfg.ok()) << fp << ": " << cfg.error().message();
    tls::Client c(std::move(*cfg));
    ASSERT_TRUE(c.start().ok()) << fp;
    tls::Bytes msg = helloMessage(c);
    ASSERT_TRUE(attempt->sealed);
    SessionId plain = openAsServer(msg, attempt->authKey);
    const uint8_t want[16] = {26, 3, 27, 0, 1, 2, 3, 4, 0xab, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(std::equal(want, want + 16, plain.begin())) << fp;
  }
}

TEST(RealitySeal, ShortIdPlacement) {
  struct Case {
    const char* sid;
    ShortId want;
  } cases[] = {
      {"ab", {0xab, 0, 0, 0, 0, 0, 0, 0}},
      {"", {0, 0, 0, 0, 0, 0, 0, 0}},
      {"0123456789abcdef", {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
  };
  for (const auto& c : cases) {
    ShortId id{};
    for (size_t i = 0; c.sid[i]; i += 2) {
      id[i / 2] = uint8_t(std::stoi(std::string(c.sid + i, 2), nullptr, 16));
    }
    SessionId p = plainSessionId(0xdeadbeef, id);
    EXPECT_TRUE(std::equal(c.want.begin(), c.want.end(), p.begin() + 8)) << c.sid;
    EXPECT_EQ(p[4], 0xde);
    EXPECT_EQ(p[7], 0xef);
    EXPECT_TRUE(std::all_of(p.begin() + 16, p.end(), [](uint8_t b) { return b == 0; }));
  }
}

TEST(RealitySeal, SameSecondGivesDifferentSealedIds) {
  ServerKeys k;
  tls::Bytes sids[2];
  for (auto& sid : sids) {
    auto attempt = std::make_shared<Attempt>();
    tls::Client c(*clientConfig(settingsFor(k), "", attempt, [] { return 1700000000u; }));
    ASSERT_TRUE(c.start().ok());
    tls::Bytes msg = helloMessage(c);
    sid.assign(msg.begin() + kSessionIdOffset, msg.begin() + kSessionIdOffset + 32);
    EXPECT_EQ(openAsServer(msg, attempt->authKey), attempt->plain);
  }
  EXPECT_NE(sids[0], sids[1]);
}

TEST(RealitySeal, LowOrderServerKeyFailsTheAttempt) {
  ServerKeys k;
  auto s = settingsFor(k);
  s.publicKey = {};  // all zero: no usable shared secret
  auto attempt = std::make_shared<Attempt>();
  tls::Client c(*clientConfig(s, "", attempt));
  EXPECT_FALSE(c.start().ok());
  EXPECT_FALSE(attempt->sealed);
}

TEST(RealitySeal, ServerNameFallsBackToTheAddress) {
  config::RealitySettings s;
  EXPECT_EQ(serverNameOf(s, "192.0.2.7"), "192.0.2.7");
  s.serverName = "example.com";
  EXPECT_EQ(serverNameOf(s, "192.0.2.7"), "example.com");
}

// An Ed25519 certificate whose signature field is replaced by `signature`
// (or left as the ordinary self-signature when empty).
tls::Bytes ed25519Cert(const std::function<tls::Bytes(ByteView pub)>& signature) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  X509* x = X509_new();
  X509_set_version(x, 2);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_sign(x, key, nullptr);
  uint8_t pub[32];
  size_t n = 32;
  EVP_PKEY_get_raw_public_key(key, pub, &n);
  if (signature) {
    tls::Bytes sig = signature(ByteView(pub, 32));
    const ASN1_BIT_STRING* cur = nullptr;
    X509_get0_signature(&cur, nullptr, x);
    ASN1_BIT_STRING_set(const_cast<ASN1_BIT_STRING*>(cur), sig.data(), int(sig.size()));
  }
  tls::Bytes der(size_t(i2d_X509(x, nullptr)));
  unsigned char* p = der.data();
  i2d_X509(x, &p);
  X509_free(x);
  EVP_PKEY_free(key);
  return der;
}

TEST(RealityCertificate, HmacSignedKeyIsVerifiedAndAnythingElseGoesToTheOrdinaryCheck) {
  AuthKey key{};
  key[0] = 7;
  auto hmacOf = [&](ByteView pub) {
    tls::Bytes mac(64);
    EXPECT_TRUE(crypto::hmac(crypto::HashKind::Sha512, key, pub, mac).ok());
    return mac;
  };
  AuthKey otherKey = key;
  otherKey[31] = 1;
  struct Case {
    const char* name;
    tls::Bytes der;
    bool verified;
  } cases[] = {
      {"hmac", ed25519Cert(hmacOf), true},
      {"hmac flipped", ed25519Cert([&](ByteView p) {
         auto m = hmacOf(p);
         m[10] ^= 1;
         return m;
       }),
       false},
      {"hmac cut", ed25519Cert([&](ByteView p) {
         auto m = hmacOf(p);
         m.pop_back();
         return m;
       }),
       false},
      {"self-signed", ed25519Cert(nullptr), false},
      {"garbage", tls::Bytes{0x30, 0x03, 1, 2, 3}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(certificateProvesKey(c.der, key), c.verified) << c.name;
  }
  EXPECT_FALSE(certificateProvesKey(cases[0].der, otherKey));

  // Through the client configuration's hook.
  ServerKeys k;
  auto attempt = std::make_shared<Attempt>();
  auto cfg = clientConfig(settingsFor(k), "", attempt);
  attempt->sealed = true;
  attempt->authKey = key;
  std::vector<tls::Bytes> chain{cases[0].der};
  tls::CertificateContext cc{"example.com", chain, {}, {}, 0x1301};
  EXPECT_EQ(*cfg->certificateHook(cc), tls::CertificateVerdict::Verified);
  chain[0] = cases[3].der;
  EXPECT_EQ(*cfg->certificateHook(cc), tls::CertificateVerdict::Ordinary);
}

TEST(RealityCrawl, SpiderXGivesPathAndNumbers) {
  config::RealitySettings s;
  ASSERT_TRUE(config::parseSpiderX("/blog?p=100-200&c=2", s).ok());
  EXPECT_EQ(s.spiderPath, "/blog");
  for (int i = 0; i < 200; ++i) {
    int64_t p = drawFromPair(s.crawl, CrawlPair::Padding);
    EXPECT_GE(p, 100);
    EXPECT_LT(p, 200);
  }
  EXPECT_EQ(drawFromPair(s.crawl, CrawlPair::Crawlers), 2);
  EXPECT_EQ(drawFromPair(s.crawl, CrawlPair::Requests), 0);
  EXPECT_EQ(unverifiedWait(s), std::chrono::milliseconds(0));

  config::RealitySettings none;  // no crawl numbers: all pairs 0
  ASSERT_TRUE(config::parseSpiderX("/", none).ok());
  for (auto p : {CrawlPair::Padding, CrawlPair::Crawlers, CrawlPair::Requests, CrawlPair::PauseMs,
                 CrawlPair::WaitMs}) {
    EXPECT_EQ(drawFromPair(none.crawl, p), 0);
  }

  config::RealitySettings r;
  ASSERT_TRUE(config::parseSpiderX("/?r=1000", r).ok());
  EXPECT_EQ(unverifiedWait(r), std::chrono::milliseconds(1000));
  config::RealitySettings rev;  // b < a draws from [b, a)
  ASSERT_TRUE(config::parseSpiderX("/?i=50-40", rev).ok());
  int64_t d = drawFromPair(rev.crawl, CrawlPair::PauseMs);
  EXPECT_TRUE(d >= 40 && d < 50) << d;
}

TEST(RealityCrawl, LinksOfAPage) {
  std::string body = R"(<a href="/about">a</a><a href="https://example.com/news">n</a>)"
                     R"(<link href="/style.css"><a href="https://other.example/x">o</a>)"
                     R"(<a href="#top">t</a><a href='/single'>s</a><a href="/contact?x=1">c</a>)"
                     R"(<a href="https://example.com">root</a><a href="/unterminated)";
  auto paths = extractPaths(body, "https://example.com");
  std::vector<std::string> want{"/about", "/news", "/contact?x=1", ""};
  EXPECT_EQ(paths, want);
}

TEST(RealityCrawl, KnownPathsStartWithTheFirstPath) {
  KnownPaths t;
  EXPECT_EQ(t.pick("a.example", "/start"), "/start");
  EXPECT_EQ(t.pick("a.example", "/ignored"), "/start");
  t.add("a.example", {"/x", "/y"});
  std::set<std::string> want{"/start", "/x", "/y"};
  EXPECT_EQ(t.snapshot("a.example"), want);
  EXPECT_TRUE(t.snapshot("b.example").empty());
}

}  // namespace
}  // namespace vantik::proxycore::reality
