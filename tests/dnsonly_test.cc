// The DoH client of DNS-only mode against a real DoH server (dnsdist on
// loopback, see dnsonly_test.h): the dial over the bring-up's addresses and
// one exchange, over HTTP/2 and HTTP/1.1.
#include "tests/dnsonly_test.h"

namespace vantik::dnsonlytest {
namespace {

// ---- the dial step ----

class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 16);
    socklen_t l = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &l);
    port_ = ntohs(sa.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A port on loopback that refuses connections.
std::string refusingAddr() {
  Listener l;
  return l.addr();  // closed again at once
}

// One dial over the list on a loop of its own; the connection is closed again.
Result<void> dialList(const std::vector<std::string>& addrs, std::atomic<uint32_t>& cursor,
                      const Context& ctx) {
  net::EventLoop loop;
  net::SystemDialer dialer;
  std::optional<Result<void>> out;
  auto [done, stop] = withCancel(Context::background());
  loop.post([&, stop = stop] {
    dialDoH(loop, dialer, ctx, std::make_shared<const std::vector<std::string>>(addrs), cursor,
            [&, stop](Result<net::TcpSocket> s) {
              out.emplace(s ? success() : Result<void>(s.error()));
              stop();
            });
  });
  EXPECT_TRUE(loop.run(done).ok());
  if (!out) return Error("no outcome");
  return *out;
}

TEST(DialDoH, MovesPastRefusingAddressesAndStaysThere) {
  Listener good;
  std::string bad = refusingAddr();
  std::vector<std::string> addrs = {bad, good.addr()};
  std::atomic<uint32_t> cursor{0};
  const Context never = Context::background();

  auto s = dialList(addrs, cursor, never);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(cursor.load(), 1u);  // the refusing address moved it on
  for (int i = 0; i < 3; ++i) {  // later dials start at the good address
    auto again = dialList(addrs, cursor, never);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(cursor.load(), 1u);
  }

  // Every address failing: the last one's error, the cursor moved once per failure.
  std::string bad2 = refusingAddr();
  std::atomic<uint32_t> c2{0};
  auto none = dialList({bad, bad2}, c2, never);
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().message().find("dial tcp " + bad2 + ": "), std::string::npos)
      << none.error().message();
  EXPECT_EQ(c2.load(), 2u);

  // An ended context ends the dial without blaming an address.
  auto [cancelled, cancel] = withCancel(Context::background());
  cancel();
  std::atomic<uint32_t> c3{0};
  auto cut = dialList(addrs, c3, cancelled);
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(cut.error().is(ErrorKind::Cancelled));
  EXPECT_EQ(c3.load(), 0u);
}

// ---- one exchange ----

TEST(DohQuery, Outcomes) {
  NEED_DOH();
  struct Case {
    const char* name;
    std::string url;
    std::vector<std::string> addrs;
    int status;
    int bodySize;  // -1: a DNS answer with A 192.0.2.1
    bool err;
  } cases[] = {
      {"HTTP/2", kH2, kH2Addrs, 200, -1, false},
      {"HTTP/1.1", kH1, kH1Addrs, 200, -1, false},
      {"403", h2Path("/r403"), kH2Addrs, 403, 0, false},
      {"410", h2Path("/r410"), kH2Addrs, 410, 0, false},
      {"500", h2Path("/r500"), kH2Addrs, 500, 0, false},
      {"403 with a long body", h2Path("/r403big"), kH2Addrs, 403, 0, false},
      {"11-byte body", h2Path("/short"), kH2Addrs, 200, 11, false},
      {"70,000-byte body read up to 65,535", h2Path("/huge"), kH2Addrs, 200, 65535, false},
      {"certificate of an untrusted CA",
       "https://doh.test:8445/dns-query",
       {"127.0.0.1:8445"},
       0,
       0,
       true},
      {"host name not in the certificate", "https://other.test:8443/dns-query", kH2Addrs, 0, 0,
       true},
      {"nothing listening", kH2, {refusingAddr()}, 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dohForwarderImpl fwd(c.url, c.addrs);
    // Twice on one forwarder: the connection (or a new one) serves again.
    for (int round = 0; round < 2; ++round) {
      dohResult r = fwd.query(Context::background(), makeQuery(0, "a.test", 1));
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.err.has_value(), c.err) << (r.err ? r.err->message() : "");
      if (c.bodySize >= 0) {
        EXPECT_EQ(r.body.size(), size_t(c.bodySize));
      } else {
        Reply a = parseReply(r.body);
        EXPECT_EQ(a.rcode, 0);
        EXPECT_EQ(a.firstA, (IPv4Bytes{192, 0, 2, 1}));
      }
    }
  }
}

TEST(DohQuery, DialsTheBringUpAddressesWhateverTheURLNames) {
  NEED_DOH();
  dohForwarderImpl fwd(kH2, {refusingAddr(), "127.0.0.1:8443"});
  dohResult r = fwd.query(Context::background(), makeQuery(0, "a.test", 1));
  EXPECT_EQ(r.status, 200) << (r.err ? r.err->message() : "");

  // Another host: still dialed at the same address, with doh2.test as the TLS
  // server name (the certificate names it).
  fwd.setURL("https://doh2.test/dns-query");
  r = fwd.query(Context::background(), makeQuery(0, "a.test", 1));
  EXPECT_EQ(r.status, 200) << (r.err ? r.err->message() : "");
  // A host that the certificate does not name fails the TLS check.
  fwd.setURL("https://elsewhere.test/dns-query");
  r = fwd.query(Context::background(), makeQuery(0, "a.test", 1));
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.err.has_value());
}

TEST(DohQuery, CancelEndsTheExchangeAtOnce) {
  NEED_DOH();
  dohForwarderImpl fwd(kH2, kH2Addrs);
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  auto t0 = Clock::now();
  dohResult r = fwd.query(ctx, makeQuery(0, "hold.test", 1));
  auto took = Clock::now() - t0;
  canceller.join();
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(r.err.has_value());
  EXPECT_TRUE(r.err->is(ErrorKind::Cancelled)) << r.err->message();
  EXPECT_LT(took, 3s);
  g_env->responder().release();
}

// A TLS server that offers no ALPN (so HTTP/1.1 is spoken) and answers each
// request with the bytes scripted for its path, written in records of a few
// bytes so that every part of a response may arrive apart. A script ending in
// "<close>" is followed by the end of the connection.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::map<std::string, std::string> scripts)
      : scripts_(std::move(scripts)) {
    tls_ = SSL_CTX_new(TLS_server_method());
    const std::string d = g_env->dir();
    ok_ =
        SSL_CTX_use_certificate_file(tls_, (d + "/ca-server.crt").c_str(), SSL_FILETYPE_PEM) == 1 &&
        SSL_CTX_use_PrivateKey_file(tls_, (d + "/ca-server.key").c_str(), SSL_FILETYPE_PEM) == 1;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof sa;
    ok_ = ok_ && ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
          ::listen(fd_, 16) == 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &l) == 0;
    port_ = ntohs(sa.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
    ::close(fd_);
    SSL_CTX_free(tls_);
  }
  bool ok() const { return ok_; }
  std::string url(const std::string& path) const {
    return "https://doh.test:" + std::to_string(port_) + path;
  }
  std::vector<std::string> addrs() const { return {"127.0.0.1:" + std::to_string(port_)}; }
  int connections() const { return accepted_.load(); }
  // The head of every request so far, each line ending in CR LF.
  std::vector<std::string> heads() {
    std::lock_guard<std::mutex> lock(mu_);
    return heads_;
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      std::lock_guard<std::mutex> lock(mu_);
      open_.insert(c);
      conns_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int fd) {
    // A client that stops reading closes its end: this thread's writes then
    // fail rather than raise SIGPIPE.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    SSL* ssl = SSL_new(tls_);
    SSL_set_fd(ssl, fd);
    std::string in;
    char buf[4096];
    bool open = SSL_accept(ssl) == 1;
    while (open) {
      // One request: its head, then Content-Length bytes of body.
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      if (end == std::string::npos) break;
      size_t cl = in.find("Content-Length: ");
      size_t len = cl < end ? std::stoul(in.substr(cl + 16)) : 0;
      while (in.size() < end + 4 + len) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      std::string path = in.substr(5, in.find(' ', 5) - 5);
      {
        std::lock_guard<std::mutex> lock(mu_);
        heads_.push_back(in.substr(0, end + 2));
      }
      in.erase(0, std::min(in.size(), end + 4 + len));
      std::string out = scripts_.count(path) ? scripts_.at(path) : "HTTP/1.1 404 X\r\n\r\n";
      const std::string closeMark = "<close>";
      bool close = out.size() >= closeMark.size() &&
                   out.compare(out.size() - closeMark.size(), closeMark.size(), closeMark) == 0;
      if (close) out.resize(out.size() - closeMark.size());
      for (size_t off = 0; off < out.size() && open; off += 5) {
        open = SSL_write(ssl, out.data() + off,
                         static_cast<int>(std::min<size_t>(5, out.size() - off))) > 0;
      }
      if (close) break;
    }
    SSL_shutdown(ssl);
    SSL_free(ssl);
    std::lock_guard<std::mutex> lock(mu_);
    open_.erase(fd);
    ::close(fd);
  }

  std::map<std::string, std::string> scripts_;
  SSL_CTX* tls_ = nullptr;
  bool ok_ = false;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::set<int> open_;
  std::vector<std::string> heads_;
  std::vector<std::thread> conns_;
  std::thread acceptor_;
};

TEST(DohQuery, SendsTheClientsUserAgent) {
  NEED_DOH();
  ScriptedServer server(std::map<std::string, std::string>{
      {"/q", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}});
  ASSERT_TRUE(server.ok());
  dohForwarderImpl fwd(server.url("/q"), server.addrs());
  dohResult r = fwd.query(Context::background(), makeQuery(0, "a.test", 1));
  EXPECT_EQ(r.status, 200) << (r.err ? r.err->message() : "");
  auto heads = server.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_NE(heads[0].find("\r\nUser-Agent: vantik-engine/1.0.0\r\n"), std::string::npos)
      << heads[0];
}

// A thread that cannot be made is an error of the client and of the reading
// task, not the end of the process. Address space is limited in a child
// process so that no thread stack fits.
TEST(DohQuery, ThreadCreationFailureIsAnError) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve address space of their own";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // The context's deadline timer (its own thread) exists before the limit.
        withTimeout(Context::background(), 1h).cancel();
        std::ifstream status("/proc/self/status");
        long vmKB = 0;
        for (std::string line; std::getline(status, line);) {
          if (line.rfind("VmSize:", 0) == 0) vmKB = std::atol(line.c_str() + 7);
        }
        rlimit lim{};
        ::getrlimit(RLIMIT_AS, &lim);
        lim.rlim_cur = static_cast<rlim_t>(vmKB + 2048) * 1024;  // 2 MiB more: no 8 MiB stack
        ::setrlimit(RLIMIT_AS, &lim);
        dohForwarderImpl fwd("https://doh.test/dns-query", {"127.0.0.1:1"});
        dohResult r = fwd.query(Context::background(), makeQuery(0, "a.test", 1));
        auto reading = fwd.startReading();
        const bool ok =
            fwd.setupError().has_value() && r.status == 0 && r.err.has_value() && !reading.ok();
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
#endif
}

TEST(DohQuery, ReadsHTTP11Responses) {
  NEED_DOH();
  const std::string ok5 = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  ScriptedServer server({
      {"/length", ok5},
      {"/chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=1\r\nhel\r\n2\r\nlo\r\n0\r\n"
       "X-T: y\r\n\r\n"},
      {"/continue", "HTTP/1.1 100 Continue\r\n\r\n" + ok5},
      {"/until-close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello<close>"},
      {"/then-close", ok5 + "<close>"},
      {"/huge", "HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n" + std::string(70000, 'y')},
      {"/r500-long", "HTTP/1.1 500 X\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'x')},
      {"/r503", "HTTP/1.1 503 X\r\nContent-Length: 10\r\n\r\n0123456789"},
      {"/cut", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhello<close>"},
      {"/not-http", "HTTP/2 200\r\n\r\n"},
  });
  ASSERT_TRUE(server.ok());
  struct Case {
    std::string path;
    int status;
    std::string body;  // "y*65535": that many
    bool err;
    bool reused;  // the next exchange goes over the same connection
  } cases[] = {
      {"/length", 200, "hello", false, true},
      {"/chunked", 200, "hello", false, true},
      {"/continue", 200, "hello", false, true},
      {"/until-close", 200, "hello", false, false},
      {"/then-close", 200, "hello", false, false},
      {"/huge", 200, std::string(65535, 'y'), false, false},
      {"/r500-long", 500, "", false, false},
      {"/r503", 503, "", false, true},
      {"/cut", 200, "hello", true, false},
      {"/not-http", 0, "", true, false},
  };
  dohForwarderImpl fwd(server.url("/length"), server.addrs());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    fwd.setURL(server.url(c.path));
    dohResult r = fwd.query(Context::background(), makeQuery(0, "a.test", 1));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err.has_value(), c.err) << (r.err ? r.err->message() : "");
    EXPECT_EQ(std::string(r.body.begin(), r.body.end()), c.body);
    // The next exchange: on the same connection, or on a new one.
    const int before = server.connections();
    fwd.setURL(server.url("/length"));
    r = fwd.query(Context::background(), makeQuery(0, "a.test", 1));
    EXPECT_EQ(r.status, 200) << (r.err ? r.err->message() : "");
    EXPECT_EQ(server.connections() - before, c.reused ? 0 : 1);
  }
}

}  // namespace
}  // namespace vantik::dnsonlytest
