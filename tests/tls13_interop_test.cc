// The TLS 1.3 client against openssl s_server on loopback: every cipher
// suite, X25519 and P-256, a HelloRetryRequest, certificates of every key
// type, server-initiated key updates, close_notify, and the refusals of an
// untrusted chain and a wrong name. A small blocking socket loop drives the
// sans-I/O client. Skipped without the openssl command.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "net/tls13/client.h"
#include "tests/testutil/paths.h"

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
// CA that the client does not trust.
bool makeCertificates() {
  auto dir = testutil::makeTempDir("tls13-");
  if (dir.empty()) return false;
  g_dir = dir.string();
  std::string sh =
      "cd " + g_dir +
      " && set -e;"
      "printf 'subjectAltName=DNS:localhost\\n' > ext;"
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key "
      "-out ca.crt -days 2 -subj '/CN=Vantik Test CA';"
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "
      "other.key -out other.crt -days 2 -subj '/CN=Other CA';"
      "openssl genpkey -algorithm ec -pkeyopt ec_paramgen_curve:prime256v1 -out p256.key;"
      "openssl genpkey -algorithm ec -pkeyopt ec_paramgen_curve:secp384r1 -out p384.key;"
      "openssl genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:2048 -out rsa.key;"
      "openssl genpkey -algorithm ed25519 -out ed25519.key;"
      "for k in p256 p384 rsa ed25519; do "
      "  openssl req -new -key $k.key -out $k.csr -subj /CN=localhost;"
      "  openssl x509 -req -in $k.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
      "    -extfile ext -out $k.crt;"
      "done;"
      "openssl req -new -key p256.key -out o.csr -subj /CN=localhost;"
      "openssl x509 -req -in o.csr -CA other.crt -CAkey other.key -CAcreateserial -days 2 "
      "  -extfile ext -out untrusted.crt; cp p256.key untrusted.key";
  return run("(" + sh + ") > " + g_dir + "/openssl.log 2>&1");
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
    } else if (!makeCertificates()) {
      skip_ = "making test certificates failed: " + readFile(g_dir + "/openssl.log");
    }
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

}  // namespace
}  // namespace vantik::net::tls13
