// A REALITY attempt that reaches a genuine web server (Debian's nghttpd with a
// certificate from a test CA): the handshake completes unverified, and the
// crawl then browses the site over HTTP/2 on that same TLS session, following
// the links of the pages; with a certificate the trust store does not accept,
// the handshake itself fails.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/crypto/x25519.h"
#include "proxycore/config/proxy.h"
#include "proxycore/reality/crawler.h"
#include "proxycore/reality/handshake.h"
#include "tests/testutil/child.h"
#include "tests/testutil/realityserver.h"
#include "tests/testutil/shell.h"
#include "tests/testutil/testca.h"

namespace vantik::proxycore::reality {
namespace {

namespace fs = std::filesystem;
namespace tls = net::tls13;

class Tcp : public CrawlTransport {
 public:
  explicit Tcp(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Tcp() override { ::close(fd_); }
  bool connected() const { return connected_; }
  Result<void> send(std::span<const uint8_t> d) override {
    while (!d.empty()) {
      ssize_t n = ::send(fd_, d.data(), d.size(), MSG_NOSIGNAL);
      if (n <= 0) return Error("send failed");
      d = d.subspan(size_t(n));
    }
    return success();
  }
  Result<size_t> receive(std::span<uint8_t> buf) override {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n == 0) return Error("closed", ErrorKind::Eof);
    if (n < 0) return Error("receive failed");
    return size_t(n);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Drives the handshake to its end or its failure.
Result<void> handshake(tls::Client& c, Tcp& t) {
  if (auto r = c.start(); !r.ok()) return r.error();
  uint8_t buf[16384];
  while (true) {
    if (c.wantsWrite()) {
      auto out = c.takeOutput();
      if (auto r = t.send(out); !r.ok()) return r.error();
    }
    if (c.handshakeComplete()) return success();
    auto n = t.receive(buf);
    if (!n.ok()) return n.error();
    if (auto r = c.feed(std::span(buf, *n)); !r.ok()) {
      if (c.wantsWrite()) (void)t.send(c.takeOutput());
      return r.error();
    }
  }
}

void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

class RealityCrawl : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::have("nghttpd")) GTEST_SKIP() << "nghttpd is not installed";
    dir_ = fs::temp_directory_path() / ("reality_crawl_" + std::to_string(getpid()));
    fs::create_directories(dir_ / "www");
    ASSERT_EQ(ca_.make(dir_.string()), "");
    testutil::ServerCert cert;
    ASSERT_EQ(ca_.issue({"crawl.test"}, "server", &cert), "");
    write(dir_ / "www/index.html",
          R"(<a href="/a">a</a> <a href="https://crawl.test/b">b</a> <link href="/site.css">)"
          R"( <a href="https://elsewhere.example/x">x</a>)");
    write(dir_ / "www/a", R"(<a href="/c">c</a>)");
    write(dir_ / "www/b", "b");
    write(dir_ / "www/c", "c");
    write(dir_ / "www/site.css", "");
    port_ = uint16_t(20000 + getpid() % 20000);
    log_ = dir_ / "nghttpd.log";
    server_ = testutil::ChildProcess::spawn(
        {"nghttpd", "-v", "-a", "127.0.0.1", "-d", (dir_ / "www").string(), std::to_string(port_),
         cert.key, cert.cert},
        log_);
    ASSERT_TRUE(testutil::eventually([&] { return Tcp(port_).connected(); }));
  }
  void TearDown() override {
    server_.stop();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  config::RealitySettings settings(const std::string& spiderX) {
    config::RealitySettings s;
    s.serverName = "crawl.test";
    s.fingerprint = "chrome";
    crypto::X25519Key priv{};
    EXPECT_TRUE(crypto::x25519Generate(priv, s.publicKey).ok());
    EXPECT_TRUE(config::parseSpiderX(spiderX, s).ok());
    return s;
  }

  fs::path dir_, log_;
  testutil::TestCA ca_;
  uint16_t port_ = 0;
  testutil::ChildProcess server_;
};

TEST_F(RealityCrawl, GenuineServerIsCrawledOverTheSameSession) {
  auto s = settings("/?p=5&c=2&t=2&i=30&r=1000");
  auto attempt = std::make_shared<Attempt>();
  auto cfg = clientConfig(s, "127.0.0.1", attempt);
  ASSERT_TRUE(cfg.ok());
  cfg->trust = *tls::TrustStore::fromPemFile(ca_.certFile());
  tls::Client c(std::move(*cfg));
  Tcp tcp(port_);
  auto h = handshake(c, tcp);
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_TRUE(attempt->sealed);
  EXPECT_FALSE(c.verifiedByHook());
  EXPECT_EQ(c.alpn(), "h2");
  auto after = afterHandshake(c, s);
  EXPECT_FALSE(after.verified);
  EXPECT_EQ(after.failAfter, std::chrono::milliseconds(1000));

  KnownPaths known;
  std::vector<int64_t> pauses;
  auto report = runCrawl(Context::background(), c, tcp, s, "crawl.test", known,
                         [&](const Context&, std::chrono::milliseconds d) {
                           pauses.push_back(d.count());
                           return true;
                         });
  ASSERT_TRUE(report.ok()) << report.error().message();
  ASSERT_EQ(report->urls.size(), 5u);  // the first request, then 2 crawlers x 2
  EXPECT_EQ(report->urls[0], "https://crawl.test/");
  EXPECT_EQ(pauses, std::vector<int64_t>(4, 30));
  std::set<std::string> want{"/", "/a", "/b", "/c"};
  auto got = known.snapshot("crawl.test");
  EXPECT_TRUE(got.contains("/a") && got.contains("/b")) << testutil::readFile(log_);
  for (const auto& p : got) EXPECT_TRUE(want.contains(p)) << p;

  std::string log = testutil::readFile(log_);
  EXPECT_EQ(testutil::countOf(log, "cookie: padding=00000\n"), 5u) << log;
  EXPECT_GE(testutil::countOf(log, "sec-fetch-mode: navigate"), 5u);
  EXPECT_GE(testutil::countOf(log, "referer: https://crawl.test/"), 4u);
}

TEST_F(RealityCrawl, CertificateOutsideTheTrustStoreFailsTheHandshake) {
  auto s = settings("/");
  auto attempt = std::make_shared<Attempt>();
  auto cfg = clientConfig(s, "127.0.0.1", attempt);
  testutil::TestCA other;
  ASSERT_EQ(other.make(dir_.string(), "other"), "");
  cfg->trust = *tls::TrustStore::fromPemFile(other.certFile());
  tls::Client c(std::move(*cfg));
  Tcp tcp(port_);
  EXPECT_FALSE(handshake(c, tcp).ok());
  EXPECT_FALSE(c.handshakeComplete());
}

// Our REALITY server in front of nghttpd: a token sealed for its key gets
// the HMAC-signed certificate and a verified session; a token sealed for
// another key reaches nghttpd, whose genuine certificate leaves the session
// unverified, and the crawl's first request goes out on it.
TEST_F(RealityCrawl, RealityServerVerifiesItsOwnTokensAndForwardsTheRest) {
  testutil::RealityServerOptions o;
  crypto::X25519Key serverPub{};
  ASSERT_TRUE(crypto::x25519Generate(o.privateKey, serverPub).ok());
  o.shortIds = {{0xab, 0xcd, 0, 0, 0, 0, 0, 0}};
  o.upstreamPort = port_;
  testutil::RealityTestServer server(o);

  struct Case {
    const char* name;
    bool rightKey;
    const char* sid;
    bool verified;
  } cases[] = {
      {"right key and short ID", true, "abcd", true},
      {"unknown short ID", true, "ab", false},
      {"another key", false, "abcd", false},
  };
  int forwarded = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto s = settings("/?r=1000");
    if (k.rightKey) s.publicKey = serverPub;
    s.shortId = {};
    s.shortId[0] = 0xab;
    if (std::string(k.sid) == "abcd") s.shortId[1] = 0xcd;
    auto attempt = std::make_shared<Attempt>();
    auto cfg = clientConfig(s, "127.0.0.1", attempt);
    cfg->trust = *tls::TrustStore::fromPemFile(ca_.certFile());
    tls::Client c(std::move(*cfg));
    Tcp tcp(server.port());
    auto h = handshake(c, tcp);
    ASSERT_TRUE(h.ok()) << h.error().message();
    auto after = afterHandshake(c, s);
    EXPECT_EQ(after.verified, k.verified);
    EXPECT_EQ(after.failAfter, std::chrono::milliseconds(k.verified ? 0 : 1000));
    if (k.verified) {
      const uint8_t ping[] = {'p', 'i', 'n', 'g'};
      ASSERT_TRUE(c.write(ping).ok());
      ASSERT_TRUE(tcp.send(c.takeOutput()).ok());
      tls::Bytes got;
      uint8_t buf[4096];
      while (got.size() < 4) {
        auto n = tcp.receive(buf);
        ASSERT_TRUE(n.ok());
        ASSERT_TRUE(c.feed(std::span(buf, *n)).ok());
        auto app = c.takeApplicationData();
        got.insert(got.end(), app.begin(), app.end());
      }
      EXPECT_EQ(got, tls::Bytes(ping, ping + 4));
      continue;
    }
    ++forwarded;
    KnownPaths known;
    auto report = runCrawl(Context::background(), c, tcp, s, "crawl.test", known);
    ASSERT_TRUE(report.ok()) << report.error().message();
    EXPECT_EQ(report->urls, std::vector<std::string>{"https://crawl.test/"});
  }
  EXPECT_EQ(server.forwarded(), forwarded);
}

}  // namespace
}  // namespace vantik::proxycore::reality
