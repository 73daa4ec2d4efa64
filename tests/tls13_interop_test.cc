// The TLS 1.3 client against openssl s_server on loopback: every cipher
// suite, X25519 and P-256, a HelloRetryRequest, certificates of every key
// type, server-initiated key updates, close_notify, and the refusals of an
// untrusted chain and a wrong name; and the browser layouts against real
// HTTP/2 servers (dnsdist's DoH endpoint and nghttpd) with nghttp2 on our
// session. A small blocking socket loop drives the sans-I/O client. Skipped
// without the openssl command; the HTTP/2 cases without their servers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "net/http2.h"
#include "net/tls13/client.h"
#include "tests/testutil/child.h"
#include "tests/testutil/dnsdist.h"
#include "tests/testutil/paths.h"
#include "tests/testutil/shell.h"
#include "tests/testutil/testca.h"

namespace vantik::net::tls13 {
namespace {

using namespace std::chrono_literals;

std::string g_dir;  // certificates, made once

bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

std::string readFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A CA, and server certificates for "localhost" of each key type; a second
// CA that the client does not trust. Empty on success, else why not.
std::string makeCertificates() {
  auto dir = testutil::makeTempDir("tls13-");
  if (dir.empty()) return "no temporary directory";
  g_dir = dir.string();
  testutil::TestCA ca, other;
  std::string err = ca.make(g_dir);
  if (err.empty()) err = other.make(g_dir, "other", "Other CA");
  const std::pair<const char*, testutil::KeyType> keys[] = {
      {"p256", testutil::KeyType::P256},
      {"p384", testutil::KeyType::P384},
      {"rsa", testutil::KeyType::Rsa2048},
      {"ed25519", testutil::KeyType::Ed25519}};
  for (const auto& [file, type] : keys) {
    if (err.empty()) err = ca.issue({"localhost"}, file, nullptr, type);
  }
  if (err.empty()) err = other.issue({"localhost"}, "untrusted", nullptr);
  return err;
}

uint16_t freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}

// openssl s_server with its standard input on a pipe (its commands: "k"
// and "K" send KeyUpdate) and its output in a file.
class SServer {
 public:
  SServer(const std::string& args, const std::string& cert) : port_(freePort()) {
    out_ = g_dir + "/s_server-" + std::to_string(port_) + ".out";
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[0], 0);
      ::close(fds[1]);
      std::string cmd = "exec openssl s_server -accept 127.0.0.1:" + std::to_string(port_) +
                        " -cert " + g_dir + "/" + cert + ".crt -key " + g_dir + "/" + cert +
                        ".key -tls1_3 -ign_eof " + args + " > " + out_ + " 2>&1";
      ::execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(fds[0]);
    in_ = fds[1];
  }
  ~SServer() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  uint16_t port() const { return port_; }
  void command(const std::string& line) { (void)!::write(in_, line.data(), line.size()); }
  std::string output() const { return readFile(out_); }

 private:
  uint16_t port_;
  pid_t pid_ = -1;
  int in_ = -1;
  std::string out_;
};

int connectTo(uint16_t port) {
  for (int i = 0; i < 100; ++i) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
    ::close(s);
    std::this_thread::sleep_for(50ms);
  }
  return -1;
}

// Moves bytes between the socket and the client until `done` holds, the
// client fails, or 5 seconds pass.
Result<void> pump(int fd, Client& c, const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < end) {
    Bytes out = c.takeOutput();
    for (size_t at = 0; at < out.size();) {
      ssize_t n = ::send(fd, out.data() + at, out.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return Error("send failed");
      at += size_t(n);
    }
    if (c.failed()) return Error("client failed");
    if (done()) return success();
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    uint8_t buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return Error("the server closed the connection", ErrorKind::Eof);
    if (auto r = c.feed(ByteView(buf, size_t(n))); !r) {
      Bytes alert = c.takeOutput();
      (void)!::send(fd, alert.data(), alert.size(), MSG_NOSIGNAL);
      return r;
    }
  }
  return Error("timed out", ErrorKind::Timeout);
}

// A plain layout for the interop cases: one suite, the given groups, and
// the key shares named.
Layout plainLayout(std::vector<uint16_t> suites, std::vector<uint16_t> groups,
                   std::vector<uint16_t> shares) {
  Layout l;
  l.name = "test";
  l.cipherSuites = std::move(suites);
  l.extensions = {0x0000, 0x000a, 0x000d, 0x0010, 0x002b, 0x002d, 0x0033, 0x001c};
  l.groups = std::move(groups);
  l.keyShares = std::move(shares);
  l.versions = {0x0304};
  l.signatureAlgorithms = {0x0403, 0x0503, 0x0804, 0x0805, 0x0806, 0x0807};
  l.alpn = {"h2", "http/1.1"};
  l.pskModes = {1};
  l.recordSizeLimit = 0x4001;
  return l;
}

struct Session {
  int fd = -1;
  std::unique_ptr<Client> client;
  ~Session() {
    if (fd >= 0) ::close(fd);
  }
};

Result<void> connectClient(Session& s, uint16_t port, const Layout* layout,
                           std::string name = "localhost", std::string ca = "ca.crt") {
  auto trust = TrustStore::fromPemFile(g_dir + "/" + ca);
  if (!trust) return trust.error();
  ClientConfig cfg;
  cfg.serverName = std::move(name);
  cfg.layout = layout;
  cfg.trust = *trust;
  s.client = std::make_unique<Client>(std::move(cfg));
  s.fd = connectTo(port);
  if (s.fd < 0) return Error("cannot connect");
  if (auto r = s.client->start(); !r) return r;
  Client& c = *s.client;
  return pump(s.fd, c, [&] { return c.handshakeComplete(); });
}

// Application data both ways: ours must show in the server's output, and a
// line typed into the server must arrive.
void exchange(SServer& srv, Session& s, const std::string& tag) {
  Client& c = *s.client;
  ASSERT_TRUE(c.write(asBytes("from-client-" + tag + "\n")));
  ASSERT_TRUE(pump(s.fd, c, [] { return true; }));
  srv.command("from-server-" + tag + "\n");
  std::string got;
  auto r = pump(s.fd, c, [&] {
    Bytes d = c.takeApplicationData();
    got.append(d.begin(), d.end());
    return got.find("from-server-" + tag) != std::string::npos;
  });
  ASSERT_TRUE(r) << tag << ": " << r.error().message() << " got " << got << "\n" << srv.output();
  for (int i = 0; i < 50 && srv.output().find("from-client-" + tag) == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(srv.output().find("from-client-" + tag), std::string::npos) << srv.output();
}

class Tls13Interop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!run("command -v openssl >/dev/null")) {
      skip_ = "needs the openssl command";
    } else if (auto err = makeCertificates(); !err.empty()) {
      skip_ = "making test certificates failed: " + err;
    }
  }
  static void TearDownTestSuite() {
    if (!g_dir.empty()) std::filesystem::remove_all(g_dir);
    g_dir.clear();
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }
  static inline std::string skip_;
};

TEST_F(Tls13Interop, EverySuiteAndGroupWithEveryKeyType) {
  struct Case {
    uint16_t suite;
    const char* suiteName;
    uint16_t group;
    const char* groupName;
    const char* cert;
  };
  const Case cases[] = {
      {0x1301, "TLS_AES_128_GCM_SHA256", kX25519, "X25519", "p256"},
      {0x1302, "TLS_AES_256_GCM_SHA384", kX25519, "X25519", "rsa"},
      {0x1303, "TLS_CHACHA20_POLY1305_SHA256", kX25519, "X25519", "p384"},
      {0x1301, "TLS_AES_128_GCM_SHA256", kSecp256r1, "P-256", "ed25519"},
      {0x1302, "TLS_AES_256_GCM_SHA384", kSecp384r1, "P-384", "p256"},
      {0x1303, "TLS_CHACHA20_POLY1305_SHA256", kSecp256r1, "P-256", "rsa"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.suiteName) + " " + k.groupName + " " + k.cert);
    SServer srv(std::string("-ciphersuites ") + k.suiteName + " -groups " + k.groupName, k.cert);
    Layout l = plainLayout({k.suite}, {k.group}, {k.group});
    Session s;
    auto r = connectClient(s, srv.port(), &l);
    ASSERT_TRUE(r) << r.error().message() << "\n" << srv.output();
    EXPECT_EQ(s.client->cipherSuite(), k.suite);
    EXPECT_EQ(s.client->group(), k.group);
    exchange(srv, s, "data");
  }
}

TEST_F(Tls13Interop, HelloRetryRequestForAGroupWithoutShare) {
  SServer srv("-groups P-256", "p256");
  Layout l = plainLayout({0x1301, 0x1302}, {kX25519, kSecp256r1}, {kX25519});
  Session s;
  auto r = connectClient(s, srv.port(), &l);
  ASSERT_TRUE(r) << r.error().message() << "\n" << srv.output();
  EXPECT_EQ(s.client->group(), kSecp256r1);
  exchange(srv, s, "after-retry");
}

TEST_F(Tls13Interop, ServerKeyUpdatesBothKindsAndOurs) {
  SServer srv("", "p256");
  Layout l = plainLayout({0x1301}, {kX25519}, {kX25519});
  Session s;
  ASSERT_TRUE(connectClient(s, srv.port(), &l));
  exchange(srv, s, "before");
  // s_server takes a line typed while it reads a command along with it: each
  // command is awaited before the next line.
  auto update = [&](const char* cmd, int want) {
    srv.command(std::string(cmd) + "\n");
    return pump(s.fd, *s.client, [&] { return s.client->peerKeyUpdates() == want; });
  };
  ASSERT_TRUE(update("k", 1));  // an update of the server's keys only
  exchange(srv, s, "after-k");
  ASSERT_TRUE(update("K", 2));  // the server asks us to update ours as well
  exchange(srv, s, "after-K");
  EXPECT_EQ(s.client->peerKeyUpdates(), 2);
  ASSERT_TRUE(s.client->updateKeys(true));  // ours, asking the server to follow
  exchange(srv, s, "after-ours");
  // The server answers on its next write after reading ours, which may come
  // after the line above.
  exchange(srv, s, "after-ours-2");
  EXPECT_EQ(s.client->peerKeyUpdates(), 3);
  s.client->close();
  ASSERT_TRUE(pump(s.fd, *s.client, [] { return true; }));
  EXPECT_FALSE(s.client->write(asBytes("x")));
}

TEST_F(Tls13Interop, BrowserLayoutsHandshakeWithOpenssl) {
  // OpenSSL 3.0 has no X25519MLKEM768: it passes over the hybrid share and
  // picks X25519.
  for (const Layout* l : allLayouts()) {
    SCOPED_TRACE(std::string(l->name));
    SServer srv("", "rsa");
    auto trust = TrustStore::fromPemFile(g_dir + "/ca.crt");
    ASSERT_TRUE(trust);
    ClientConfig cfg;
    cfg.serverName = "localhost";
    cfg.layout = l;
    cfg.trust = *trust;
    Session s;
    s.client = std::make_unique<Client>(std::move(cfg));
    s.fd = connectTo(srv.port());
    ASSERT_GE(s.fd, 0);
    ASSERT_TRUE(s.client->start());
    Client& c = *s.client;
    auto r = pump(s.fd, c, [&] { return c.handshakeComplete(); });
    ASSERT_TRUE(r) << r.error().message() << "\n" << srv.output();
    EXPECT_EQ(c.group(), kX25519);
    exchange(srv, s, "browser");
  }
}

TEST_F(Tls13Interop, RefusesUntrustedChainAndWrongName) {
  Layout l = plainLayout({0x1301}, {kX25519}, {kX25519});
  {
    SServer srv("", "untrusted");
    Session s;
    auto r = connectClient(s, srv.port(), &l);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("not valid"), std::string::npos) << r.error().message();
    EXPECT_EQ(r.error().nativeCode(), kUnknownCa);
  }
  {
    SServer srv("", "p256");
    Session s;
    auto r = connectClient(s, srv.port(), &l, "other.example");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("other.example"), std::string::npos);
  }
}

TEST_F(Tls13Interop, CertificateHookDecidesInPlaceOfTheChainCheck) {
  Layout l = plainLayout({0x1301}, {kX25519}, {kX25519});
  for (bool vouch : {true, false}) {
    SServer srv("", "untrusted");
    auto trust = TrustStore::fromPemFile(g_dir + "/ca.crt");
    ASSERT_TRUE(trust);
    ClientConfig cfg;
    cfg.serverName = "localhost";
    cfg.layout = &l;
    cfg.trust = *trust;
    size_t seen = 0;
    cfg.certificateHook = [&](const CertificateContext& ctx) -> Result<CertificateVerdict> {
      seen = ctx.chain.size();
      EXPECT_EQ(ctx.clientRandom.size(), 32u);
      return vouch ? CertificateVerdict::Verified : CertificateVerdict::Ordinary;
    };
    Session s;
    s.client = std::make_unique<Client>(std::move(cfg));
    s.fd = connectTo(srv.port());
    ASSERT_TRUE(s.client->start());
    Client& c = *s.client;
    auto r = pump(s.fd, c, [&] { return c.handshakeComplete(); });
    EXPECT_EQ(seen, 1u);
    EXPECT_EQ(bool(r), vouch);
    EXPECT_EQ(c.verifiedByHook(), vouch);
  }
}

// One HTTP/2 request over an established session, the response read whole.
struct H2Response {
  int status = 0;
  std::string body;
};

class CollectStream : public Http2Stream {
 public:
  void onHead(int s) override { status = s; }
  void onData(const uint8_t* p, size_t n) override {
    data.append(reinterpret_cast<const char*>(p), n);
  }
  void onClose(uint32_t code) override {
    closed = true;
    errorCode = code;
  }
  int status = 0;
  std::string data;
  bool closed = false;
  uint32_t errorCode = 0;
};

Result<H2Response> http2Request(Session& s, const HttpHeaders& headers, ByteView body = {}) {
  auto h2 = Http2ClientSession::create(1 << 20);
  if (!h2) return h2.error();
  CollectStream st;
  st.body = body;
  if ((*h2)->submit(headers, &st) < 0) return Error("no stream");
  Client& c = *s.client;
  Result<void> h2err = success();
  auto r = pump(s.fd, c, [&] {
    if (Bytes in = c.takeApplicationData(); !in.empty()) {
      if (h2err = (*h2)->feed(in); !h2err) return true;
    }
    std::string out;
    if (h2err = (*h2)->takeOutput(out, 1 << 16); !h2err) return true;
    if (!out.empty()) {
      if (h2err = c.write(asBytes(out)); !h2err) return true;
      return false;  // sent on the next turn
    }
    return st.closed;
  });
  if (!r) return r.error();
  if (!h2err) return h2err.error();
  if (st.errorCode != 0) return Error(Http2ClientSession::errorText(st.errorCode));
  return H2Response{st.status, std::move(st.data)};
}

// dnsdist answering DoH for a.test itself, and nghttpd serving one page, on
// loopback with certificates of the test CA.
class Tls13Http2Servers : public Tls13Interop {
 protected:
  static void SetUpTestSuite() {
    Tls13Interop::SetUpTestSuite();
    if (!skip_.empty()) return;
    if (!testutil::have("dnsdist") || !testutil::have("nghttpd")) {
      h2skip_ = "needs dnsdist and nghttpd";
      return;
    }
    testutil::TestCA ca;
    testutil::ServerCert doh, www;
    std::string err = ca.make(g_dir, "h2ca");
    if (err.empty()) err = ca.issue({"doh.test"}, "doh", &doh);
    if (err.empty()) err = ca.issue({"www.test"}, "www", &www);
    if (!err.empty()) {
      h2skip_ = err;
      return;
    }
    dohPort_ = freePort();
    std::string conf =
        "setSecurityPollSuffix('')\nsetLocal('127.0.0.1:" + std::to_string(freePort()) +
        "')\naddDOHLocal('127.0.0.1:" + std::to_string(dohPort_) + "', '" + doh.cert + "', '" +
        doh.key + "', '/dns-query')\naddAction(QNameRule('a.test.'), SpoofAction('192.0.2.1'))\n";
    dnsdist_ = new testutil::ChildProcess;
    if (err = testutil::startDnsdist(g_dir, "dnsdist", conf,
                                     {"127.0.0.1:" + std::to_string(dohPort_)}, dnsdist_);
        !err.empty()) {
      h2skip_ = err;
      return;
    }
    std::filesystem::create_directories(g_dir + "/www");
    std::ofstream(g_dir + "/www/index.html") << "served over h2\n";
    wwwPort_ = freePort();
    nghttpd_ = new testutil::ChildProcess(
        testutil::ChildProcess::spawn({"nghttpd", "-a", "127.0.0.1", "-d", g_dir + "/www",
                                       std::to_string(wwwPort_), www.key, www.cert},
                                      g_dir + "/nghttpd.log"));
    if (!testutil::eventually([] { return testutil::portOpen("127.0.0.1", wwwPort_); })) {
      h2skip_ = "nghttpd did not start: " + readFile(g_dir + "/nghttpd.log");
    }
  }
  static void TearDownTestSuite() {
    delete dnsdist_;
    delete nghttpd_;
    dnsdist_ = nghttpd_ = nullptr;
    Tls13Interop::TearDownTestSuite();
  }
  void SetUp() override {
    Tls13Interop::SetUp();
    if (!h2skip_.empty()) GTEST_SKIP() << h2skip_;
  }
  static inline std::string h2skip_;
  static inline uint16_t dohPort_ = 0, wwwPort_ = 0;
  static inline testutil::ChildProcess *dnsdist_ = nullptr, *nghttpd_ = nullptr;
};

TEST_F(Tls13Http2Servers, BrowserLayoutsSpeakHttp2WithRealServers) {
  // A query for a.test A, ID 0 as DoH asks.
  const Bytes query = {0, 0,   1, 0,   0,   1,   0,   0, 0, 0, 0, 0,
                       1, 'a', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  struct Case {
    const char* layout;
    bool doh;  // else nghttpd
  };
  const Case cases[] = {{"chrome", true}, {"firefox", true}, {"chrome", false}, {"firefox", false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.layout) + (k.doh ? " dnsdist" : " nghttpd"));
    const Layout* l = findLayout(k.layout);
    ASSERT_NE(l, nullptr);
    const std::string host = k.doh ? "doh.test" : "www.test";
    Session s;
    auto r = connectClient(s, k.doh ? dohPort_ : wwwPort_, l, host, "h2ca.crt");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(s.client->alpn(), "h2");
    if (k.doh) {
      auto resp = http2Request(s,
                               {{":method", "POST"},
                                {":scheme", "https"},
                                {":authority", host},
                                {":path", "/dns-query"},
                                {"content-type", "application/dns-message"},
                                {"accept", "application/dns-message"}},
                               query);
      ASSERT_TRUE(resp) << resp.error().message();
      EXPECT_EQ(resp->status, 200);
      const std::string& a = resp->body;
      ASSERT_GE(a.size(), 16u);
      EXPECT_EQ(a[3] & 0x0f, 0) << "rcode";
      EXPECT_EQ((uint8_t(a[6]) << 8) | uint8_t(a[7]), 1) << "answers";
      // The A record's data: length 4, 192.0.2.1 (dnsdist may add an OPT record).
      EXPECT_NE(a.find(std::string("\x00\x04\xc0\x00\x02\x01", 6)), std::string::npos);
    } else {
      auto resp = http2Request(s, {{":method", "GET"},
                                   {":scheme", "https"},
                                   {":authority", host},
                                   {":path", "/index.html"}});
      ASSERT_TRUE(resp) << resp.error().message();
      EXPECT_EQ(resp->status, 200);
      EXPECT_EQ(resp->body, "served over h2\n");
    }
  }
}

}  // namespace
}  // namespace vantik::net::tls13
