// Every accepted fingerprint name, one table: its hello parses and carries
// the JA4 its layout says (computed here from our bytes); a layout kept equal
// to a browser capture (tests/data/tls13/browsers, decoded from Debian's
// testssl.sh by scripts/tls13-decode-client-simulation.py) sends the same
// hello modulo the parts drawn per connection; a name that offers TLS 1.3
// completes a handshake with openssl s_server and with our REALITY test
// server; one that does not still loads, and its REALITY attempt fails.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "base/crypto/x25519.h"
#include "net/tls13/client.h"
#include "net/tls13/crypto.h"
#include "net/tls13/layout.h"
#include "proxycore/config/proxy.h"
#include "proxycore/reality/handshake.h"
#include "tests/testutil/child.h"
#include "tests/testutil/hello.h"
#include "tests/testutil/realityserver.h"
#include "tests/testutil/shell.h"
#include "tests/testutil/testca.h"

namespace vantik::net::tls13 {
namespace {

using namespace testutil;
namespace fs = std::filesystem;
namespace reality = proxycore::reality;

// Published JA4 values of browsers whose hello we infer from a neighbour.
const std::map<std::string_view, std::string> kPublishedJa4 = {
    {"safari 18", "t13d2014h2_a09f3c656075_e42f34c56612"},  // Safari 18.4
};

Hello build(const Layout& l, const std::string& sni, size_t sidLen) {
  HelloBuilder b(l, {sni, randomBytes(sidLen), {}});
  std::vector<std::unique_ptr<KeyShare>> ks;
  auto msg = b.first({}, ks);
  EXPECT_TRUE(msg.ok()) << msg.error().message();
  Hello h = msg.ok() ? parseHello(*msg) : Hello{};
  h.recordVersion = 0x0301;
  return h;
}

// The JA4 the layout's data says, with or without its padding extension
// (sent only when the hello would otherwise be 256 to 511 bytes long).
std::string layoutJa4(const Layout& l, bool padded) {
  std::vector<uint16_t> exts;
  for (uint16_t t : l.extensions) {
    if (t != kExtPadding || padded) exts.push_back(t);
  }
  bool alpn = std::find(exts.begin(), exts.end(), kExtAlpn) != exts.end();
  return ja4Of(l.offersTls13(), true, l.cipherSuites, exts, alpn ? l.alpn.front() : "",
               l.signatureAlgorithms);
}

std::vector<std::string> suiteShape(const Hello& h) {
  std::vector<std::string> out;
  for (uint16_t s : h.suites) out.push_back(isGrease(s) ? "G" : hex4(s));
  return out;
}

std::string sniOf(const Hello& h) {
  const Bytes* e = h.ext(0);
  return e && e->size() > 5 ? std::string(e->begin() + 5, e->end()) : "";
}

// The layout sends the captured hello, modulo the parts drawn per connection
// (random, session ID, key share contents, GREASE values).
void expectSameAsCapture(const Layout& l, std::string_view capture) {
  SCOPED_TRACE(capture);
  auto caps =
      loadCaptures(std::string(VANTIK_BROWSER_CAPTURES) + "/" + std::string(capture) + ".hex");
  ASSERT_EQ(caps.size(), 1u);
  const Hello& cap = caps.front();
  ASSERT_TRUE(cap.parsed);
  Hello h = build(l, sniOf(cap), cap.sessionId.size());
  EXPECT_EQ(ja4(h), ja4(cap));
  EXPECT_EQ(h.recordVersion, cap.recordVersion);
  EXPECT_EQ(suiteShape(h), suiteShape(cap));
  EXPECT_EQ(order(h), order(cap));
  EXPECT_EQ(shapes(h), shapes(cap));
  EXPECT_EQ(h.message.size(), cap.message.size());
}

// A TCP connection to 127.0.0.1 driving a client through its handshake.
class Conn {
 public:
  explicit Conn(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Conn() { ::close(fd_); }
  bool ok() const { return ok_; }

  Result<void> flush(Client& c) {
    Bytes out = c.takeOutput();
    for (size_t at = 0; at < out.size();) {
      ssize_t n = ::send(fd_, out.data() + at, out.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return Error("send failed");
      at += size_t(n);
    }
    return success();
  }
  // Feeds the client until `done` holds.
  Result<void> until(Client& c, const std::function<bool()>& done) {
    uint8_t buf[16384];
    while (true) {
      if (auto r = flush(c); !r.ok()) return r;
      if (done()) return success();
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return Error("the server closed or timed out");
      if (auto r = c.feed(ByteView(buf, size_t(n))); !r.ok()) {
        (void)flush(c);
        return r;
      }
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// One openssl s_server (HTTP status page mode) and one REALITY test server
// for the whole table.
class Fingerprint : public ::testing::TestWithParam<std::string_view> {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("fingerprints_" + std::to_string(getpid())));
    fs::create_directories(*dir_);
    ca_ = new TestCA;
    ASSERT_EQ(ca_->make(dir_->string()), "");
    ServerCert cert;
    ASSERT_EQ(ca_->issue({"localhost"}, "server", &cert), "");
    sPort_ = uint16_t(20000 + getpid() % 20000);
    sServer_ = new ChildProcess(ChildProcess::spawn(
        {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(sPort_), "-cert",
         cert.cert, "-key", cert.key, "-www"},
        *dir_ / "s_server.log"));
    ASSERT_TRUE(eventually([] { return Conn(sPort_).ok(); }));
    RealityServerOptions o;
    ASSERT_TRUE(crypto::x25519Generate(o.privateKey, serverKey_).ok());
    o.shortIds = {{0x5e, 0xed, 0, 0, 0, 0, 0, 0}};
    o.upstreamPort = sPort_;
    reality_ = new RealityTestServer(o);
  }
  static void TearDownTestSuite() {
    delete reality_;
    delete sServer_;
    delete ca_;
    if (dir_) fs::remove_all(*dir_);
    delete dir_;
  }

  static proxycore::config::RealitySettings settings(std::string_view name) {
    proxycore::config::RealitySettings s;
    s.serverName = "localhost";
    s.fingerprint = std::string(name);
    s.publicKey = serverKey_;
    s.shortId = {0x5e, 0xed, 0, 0, 0, 0, 0, 0};
    return s;
  }

  static inline fs::path* dir_ = nullptr;
  static inline TestCA* ca_ = nullptr;
  static inline ChildProcess* sServer_ = nullptr;
  static inline uint16_t sPort_ = 0;
  static inline RealityTestServer* reality_ = nullptr;
  static inline crypto::X25519Key serverKey_{};
};

TEST_P(Fingerprint, HelloMatchesItsLayoutAndHandshakes) {
  const std::string name(GetParam());
  EXPECT_TRUE(proxycore::config::isFingerprintName(name));
  const Layout* l = findLayout(name);
  ASSERT_NE(l, nullptr);
  SCOPED_TRACE(std::string(l->name) + ": " + std::string(l->note));

  // The hello parses and carries the layout's JA4; padding only where the
  // rule puts it.
  std::set<std::vector<std::string>> orders;
  for (int i = 0; i < 6; ++i) {
    Hello h = build(*l, "www.example.com", 32);
    ASSERT_TRUE(h.parsed);
    bool padded = h.ext(kExtPadding) != nullptr;
    size_t unpadded = h.message.size() - (padded ? 4 + h.ext(kExtPadding)->size() : 0);
    bool hasPadding =
        std::find(l->extensions.begin(), l->extensions.end(), kExtPadding) != l->extensions.end();
    EXPECT_EQ(padded, hasPadding && unpadded >= 256 && unpadded < 512);
    if (padded) {
      EXPECT_EQ(h.message.size(), 512u);
    }
    EXPECT_EQ(ja4(h), layoutJa4(*l, padded));
    auto published = kPublishedJa4.find(l->name);
    if (published != kPublishedJa4.end()) {
      EXPECT_EQ(ja4(h), published->second);
    }
    orders.insert(order(h));
    if (l->shuffle) {  // GREASE stays first and last; the rest moves
      EXPECT_EQ(order(h).front(), "G");
      EXPECT_EQ(order(h).back(), padded ? "0015" : "G");
    }
    if (l->offersTls13()) {  // P-256 is never the first real key share
      Reader r(ByteView(*h.ext(kExtKeyShare)).subspan(2));
      uint16_t g = 0;
      ByteView k;
      while (r.u16(g) && r.vec16(k) && isGrease(g)) {
      }
      EXPECT_NE(g, kSecp256r1);
    }
  }
  EXPECT_EQ(orders.size() > 1, l->shuffle);

  // A layout kept equal to a capture sends the browser's hello, modulo the
  // parts drawn per connection (random, session ID, key share contents,
  // GREASE values).
  if (!l->capture.empty()) expectSameAsCapture(*l, l->capture);

  auto attempt = std::make_shared<reality::Attempt>();
  auto rcfg = reality::clientConfig(settings(name), "127.0.0.1", attempt);
  ASSERT_TRUE(rcfg.ok()) << rcfg.error().message();  // every name loads
  if (!l->offersTls13()) {
    Client c(std::move(*rcfg));
    auto r = c.start();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), reality::kNoTls13);
    return;
  }

  {  // openssl s_server: the handshake, then its status page over the session
    ClientConfig cfg;
    cfg.serverName = "localhost";
    cfg.layout = l;
    cfg.trust = *TrustStore::fromPemFile(ca_->certFile());
    cfg.keyShares = reality::keyShareFactory();
    Client c(std::move(cfg));
    Conn conn(sPort_);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(c.start().ok());
    auto h = conn.until(c, [&] { return c.handshakeComplete(); });
    ASSERT_TRUE(h.ok()) << h.error().message();
    const std::string get = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_TRUE(c.write(asBytes(get)).ok());
    std::string page;
    auto r = conn.until(c, [&] {
      Bytes d = c.takeApplicationData();
      page.append(d.begin(), d.end());
      return page.find("HTTP/1.0 200") != std::string::npos;
    });
    ASSERT_TRUE(r.ok()) << r.error().message() << " " << page.substr(0, 200);
  }
  {  // the REALITY test server: the token opens, the HMAC certificate verifies
    Client c(std::move(*rcfg));
    Conn conn(reality_->port());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(c.start().ok());
    auto h = conn.until(c, [&] { return c.handshakeComplete(); });
    ASSERT_TRUE(h.ok()) << h.error().message();
    EXPECT_TRUE(c.verifiedByHook());
    const std::string ping = "ping";
    ASSERT_TRUE(c.write(asBytes(ping)).ok());
    std::string echo;
    auto r = conn.until(c, [&] {
      Bytes d = c.takeApplicationData();
      echo.append(d.begin(), d.end());
      return echo.size() >= ping.size();
    });
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(echo, ping);
  }
}

INSTANTIATE_TEST_SUITE_P(Names, Fingerprint, ::testing::ValuesIn(fingerprintNames()),
                         [](const auto& info) { return std::string(info.param); });

TEST(Fingerprints, NamesAreThoseTheCoreAccepts) {
  const auto& names = fingerprintNames();
  EXPECT_EQ(names.size(), 58u);
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), names.size());
  EXPECT_EQ(findLayout("unsafe"), nullptr);
  EXPECT_EQ(findLayout("HelloChrome_Auto"), nullptr);  // callers lower-case first
  EXPECT_EQ(findLayout("hellochrome_auto"), findLayout("chrome"));
  EXPECT_EQ(findLayout("helloandroid_11_okhttp"), findLayout("android"));
  EXPECT_EQ(findLayout("hellosafari_16_0"), findLayout("helloios_14"));
  EXPECT_EQ(findLayout("hello360_auto"), findLayout("360"));
  EXPECT_EQ(randomPickNames().size(), 19u);
  // The TLS 1.2-era versions, and only they, offer no TLS 1.3.
  std::set<std::string_view> tls12;
  for (auto n : fingerprintNames()) {
    if (!findLayout(n)->offersTls13()) tls12.insert(n);
  }
  EXPECT_EQ(tls12, (std::set<std::string_view>{"hellofirefox_55", "hellofirefox_56",
                                               "hellochrome_58", "hellochrome_62", "helloios_11_1",
                                               "helloios_12_1", "hello360_7_5"}));
}

// Edge follows the Chromium of its version: the Edge 101 capture is Chrome
// 101's hello.
TEST(Fingerprints, EdgeSendsTheHelloOfItsChromium) {
  expectSameAsCapture(*browserLayout("chrome 101"), "edge101");
}

TEST(Fingerprints, RandomIsOneVersionedNamePickedOncePerProcess) {
  const Layout* r = findLayout("random");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(findLayout("random"), r);
  bool found = false;
  for (auto n : randomPickNames()) found = found || findLayout(n) == r;
  EXPECT_TRUE(found);
}

// Many seeds: each layout keeps the promises, and the seeds make a
// difference. The process's own randomized layouts are stable and differ
// only by ALPN where asked.
TEST(Fingerprints, RandomizedLayoutsKeepTheirPromises) {
  std::set<std::string> prints;
  for (uint64_t seed = 0; seed < 300; ++seed) {
    for (bool alpn : {true, false}) {
      Layout l = randomizedLayout(seed, alpn);
      EXPECT_TRUE(l.offersTls13());
      uint16_t first = 0;
      for (uint16_t g : l.keyShares) {
        if (g != kGrease) {
          first = g;
          break;
        }
      }
      EXPECT_NE(first, kSecp256r1) << seed;
      EXPECT_NE(std::find(l.keyShares.begin(), l.keyShares.end(), kX25519), l.keyShares.end());
      EXPECT_EQ(std::find(l.extensions.begin(), l.extensions.end(), kExtAlpn) != l.extensions.end(),
                alpn);
      Hello h = build(l, "example.com", 32);
      ASSERT_TRUE(h.parsed);
      prints.insert(ja4(h));
    }
  }
  EXPECT_GT(prints.size(), 50u);
  EXPECT_EQ(findLayout("randomized"), findLayout("hellorandomizedalpn"));
  EXPECT_EQ(findLayout("randomizednoalpn"), findLayout("hellorandomizednoalpn"));
  EXPECT_FALSE(findLayout("randomizednoalpn")->alpn.size());
  EXPECT_EQ(findLayout("randomized")->alpn, (std::vector<std::string>{"h2", "http/1.1"}));
}

}  // namespace
}  // namespace vantik::net::tls13
