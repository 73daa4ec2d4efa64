// The DoH forwarder against a real DoH server: Debian's dnsdist on loopback,
// serving DoH over HTTP/2 itself and over HTTP/1.1 behind socat (a TLS front
// that offers no ALPN), answering from spoofed records, fixed HTTP answers and a
// small DNS responder of this test (the tcpOnly backend), which can also hold
// its answers back.
//
// The test runs in private mount and network namespaces that its main() makes
// before any thread starts: the loopback interface is its own, and a CA bundle
// holding only the test CA is bind-mounted over the system's bundle, so the
// product's ordinary certificate check trusts the test server and nothing else.
// Without root, dnsdist, socat or openssl the tests are skipped.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/adapter.h"
#include "engine/dnsonly.h"
#include "engine/log.h"
#include "engine/nrpt.h"
#include "net/packets.h"
#include "platform/registry.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace vantik {
using namespace net;  // NOLINT: the packet helpers and DNS messages
namespace {

using Bytes = std::vector<uint8_t>;

// ---- DNS messages ----

Bytes makeQuery(uint16_t id, const std::string& name, uint16_t qtype) {
  Bytes q = {
      static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::stringstream ss(name);
  std::string label;
  while (std::getline(ss, label, '.')) {
    if (label.empty()) continue;
    q.push_back(static_cast<uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
  }
  q.insert(q.end(), {0, static_cast<uint8_t>(qtype >> 8), static_cast<uint8_t>(qtype), 0, 1});
  return q;
}

struct Reply {
  uint16_t id = 0;
  uint8_t flags = 0;  // byte 2: QR, opcode, AA, TC, RD
  int rcode = -1;
  int qdcount = 0, ancount = 0;
  std::string qname;
  std::optional<IPv4Bytes> firstA;
};

Reply parseReply(std::span<const uint8_t> m) {
  Reply r;
  if (m.size() < 12) return r;
  r.id = static_cast<uint16_t>(m[0] << 8 | m[1]);
  r.flags = m[2];
  r.rcode = m[3] & 0x0F;
  r.qdcount = m[4] << 8 | m[5];
  r.ancount = m[6] << 8 | m[7];
  size_t p = 12;
  while (p < m.size() && m[p] != 0 && m[p] < 0x40) {
    if (!r.qname.empty()) r.qname += '.';
    r.qname.append(m.begin() + p + 1, m.begin() + std::min(m.size(), p + 1 + m[p]));
    p += m[p] + 1;
  }
  p += 5;
  // The first answer record, when it is an A record with a compressed name.
  if (r.ancount > 0 && p + 16 <= m.size() && (m[p] & 0xC0) == 0xC0 && m[p + 2] == 0 &&
      m[p + 3] == 1 && m[p + 10] == 0 && m[p + 11] == 4) {
    r.firstA = IPv4Bytes{m[p + 12], m[p + 13], m[p + 14], m[p + 15]};
  }
  return r;
}

// RFC 1071 sum over byte pairs; a region with its checksum in place sums to 0xFFFF.
uint16_t onesSum(std::span<const uint8_t> b) {
  uint64_t s = 0;
  for (size_t i = 0; i < b.size(); ++i) s += (i % 2 == 0) ? uint64_t{b[i]} << 8 : b[i];
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(s);
}

// ---- a small DNS responder (UDP and TCP on one port) ----

// Answers "big.test" with TXT records of over 9,000 bytes, holds "hold.test"
// until release(), and answers anything else with A 192.0.2.2.
class Responder {
 public:
  explicit Responder(uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ok_ = ::bind(udp_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
          ::bind(tcp_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
          ::listen(tcp_, 128) == 0;
    udpThread_ = std::thread([this] { serveUDP(); });
    acceptThread_ = std::thread([this] { acceptTCP(); });
  }
  ~Responder() {
    stop_ = true;
    ::shutdown(udp_, SHUT_RDWR);  // wakes the blocked receive and accept
    ::shutdown(tcp_, SHUT_RDWR);
    udpThread_.join();
    acceptThread_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard<std::mutex> lock(mu_);
      held_.clear();
      for (auto& w : conns_) {
        if (auto c = w.lock()) ::shutdown(c->fd, SHUT_RDWR);
      }
      conns.swap(connThreads_);
    }
    for (auto& t : conns) t.join();
    ::close(udp_);
    ::close(tcp_);
  }
  bool ok() const { return ok_; }

  // Connections accepted so far (each has a thread and a descriptor until the end).
  size_t connections() {
    std::lock_guard<std::mutex> lock(mu_);
    return connThreads_.size();
  }

  // Sends every held answer; returns how many.
  int release() {
    std::vector<std::pair<std::shared_ptr<Conn>, Bytes>> held;
    {
      std::lock_guard<std::mutex> lock(mu_);
      held.swap(held_);
    }
    for (auto& [c, a] : held) c->send(a);
    return static_cast<int>(held.size());
  }

 private:
  struct Conn {
    int fd;
    std::mutex wmu;
    explicit Conn(int f) : fd(f) {}
    ~Conn() { ::close(fd); }
    void send(const Bytes& a) {
      Bytes framed = {static_cast<uint8_t>(a.size() >> 8), static_cast<uint8_t>(a.size())};
      framed.insert(framed.end(), a.begin(), a.end());
      std::lock_guard<std::mutex> lock(wmu);
      size_t off = 0;
      while (off < framed.size()) {
        ssize_t n = ::send(fd, framed.data() + off, framed.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
      }
    }
  };

  static std::optional<Bytes> answer(const Bytes& q, bool* hold) {
    *hold = false;
    if (q.size() < 12) return std::nullopt;
    Reply parsed = parseReply(q);
    size_t qend = 12;
    while (qend < q.size() && q[qend] != 0) qend += q[qend] + 1;
    qend += 5;
    if (qend > q.size()) return std::nullopt;
    Bytes a(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(qend));
    a[2] = 0x81;
    a[3] = 0x80;
    a[6] = a[7] = a[8] = a[9] = a[10] = a[11] = 0;
    if (parsed.qname == "hold.test") *hold = true;
    if (parsed.qname == "big.test") {
      int n = 0;
      while (a.size() < 9000) {
        Bytes rr = {0xC0, 0x0C, 0, 16, 0, 1, 0, 0, 0, 60, 1, 0, 255};
        rr.insert(rr.end(), 255, 'x');
        a.insert(a.end(), rr.begin(), rr.end());
        ++n;
      }
      a[6] = static_cast<uint8_t>(n >> 8);
      a[7] = static_cast<uint8_t>(n);
      return a;
    }
    a[7] = 1;
    a.insert(a.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 2});
    return a;
  }

  void serveUDP() {
    uint8_t buf[65536];
    while (!stop_) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0) continue;
      bool hold = false;
      auto a = answer(Bytes(buf, buf + n), &hold);
      if (a && !hold) {
        ::sendto(udp_, a->data(), a->size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    }
  }

  void acceptTCP() {
    while (!stop_) {
      int fd = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      auto c = std::make_shared<Conn>(fd);
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) return;
      conns_.push_back(c);
      connThreads_.emplace_back([this, c] { serveConn(c); });
    }
  }

  static bool readFull(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t r = ::recv(fd, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }

  void serveConn(std::shared_ptr<Conn> c) {
    for (;;) {
      uint8_t len[2];
      if (!readFull(c->fd, len, 2)) return;
      Bytes q(len[0] << 8 | len[1]);
      if (!readFull(c->fd, q.data(), q.size())) return;
      bool hold = false;
      auto a = answer(q, &hold);
      if (!a) continue;
      if (hold) {
        std::lock_guard<std::mutex> lock(mu_);
        if (!stop_) held_.emplace_back(c, std::move(*a));
        continue;
      }
      c->send(*a);
    }
  }

  int udp_ = -1, tcp_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::weak_ptr<Conn>> conns_;
  std::vector<std::pair<std::shared_ptr<Conn>, Bytes>> held_;
  std::thread udpThread_, acceptThread_;
  std::vector<std::thread> connThreads_;  // added under mu_
};

// ---- processes ----

pid_t spawn(const std::vector<std::string>& argv, const std::string& logFile) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test
    int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

void stopProcess(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 300; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

bool portOpen(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

bool have(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// ---- the DoH server environment ----

constexpr uint16_t kH2Port = 8443;         // dnsdist, TLS, HTTP/2 by ALPN
constexpr uint16_t kH1Port = 8444;         // socat TLS front, no ALPN: HTTP/1.1
constexpr uint16_t kUntrustedPort = 8445;  // dnsdist with a certificate of another CA
constexpr uint16_t kPlainPort = 8080;      // dnsdist, plain HTTP, behind socat
constexpr uint16_t kBackendPort = 5300;    // the Responder

const std::string kH2 = "https://doh.test:8443/dns-query";
const std::string kH1 = "https://doh.test:8444/dns-query";
const std::vector<std::string> kH2Addrs = {"127.0.0.1:8443"};
const std::vector<std::string> kH1Addrs = {"127.0.0.1:8444"};

std::string h2Path(const std::string& path) { return "https://doh.test:8443" + path; }

class DohEnv {
 public:
  // Empty when every part started; otherwise why not.
  std::string start() {
    char tmpl[] = "/tmp/vantik-doh-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return "mkdtemp failed";
    dir_ = tmpl;
    std::string d = dir_;
    std::string sh =
        "set -e; cd " + d +
        "; "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "
        "ca.key -out ca.crt -days 2 -subj '/CN=Vantik Test CA';"
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "
        "other-ca.key -out other-ca.crt -days 2 -subj '/CN=Untrusted CA';"
        "printf 'subjectAltName=DNS:doh.test,DNS:doh2.test\\nextendedKeyUsage=serverAuth\\n' > "
        "ext.cnf;"
        "for c in ca other-ca; do "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "
        "$c-server.key -out $c-server.csr -subj /CN=doh.test;"
        "openssl x509 -req -in $c-server.csr -CA $c.crt -CAkey $c.key -CAcreateserial -days 2 "
        "-extfile ext.cnf -out $c-server.crt; done";
    if (std::system(("(" + sh + ") >" + d + "/openssl.log 2>&1").c_str()) != 0) {
      return "openssl failed: " + readFile(d + "/openssl.log");
    }
    // The product trusts what the system bundle holds: here only the test CA.
    if (::mount((d + "/ca.crt").c_str(), "/etc/ssl/certs/ca-certificates.crt", nullptr, MS_BIND,
                nullptr) != 0) {
      return std::string("bind-mounting the CA bundle: ") + std::strerror(errno);
    }
    mounted_ = true;

    std::string big403(10000, 'x');
    std::string conf =
        "setSecurityPollSuffix('')\n"
        "setLocal('127.0.0.1:5399')\n"
        "newServer({address='127.0.0.1:5300', tcpOnly=true}):setUp()\n"
        "addDOHLocal('127.0.0.1:8443', '" +
        d + "/ca-server.crt', '" + d +
        "/ca-server.key', {'/dns-query', '/r403', '/r410', '/r500', '/short', '/huge', "
        "'/r403big'})\n"
        "addDOHLocal('127.0.0.1:8445', '" +
        d + "/other-ca-server.crt', '" + d +
        "/other-ca-server.key', '/dns-query')\n"
        "addDOHLocal('127.0.0.1:8080', nil, nil, '/dns-query')\n"
        // Forwarded queries must carry ID 0: any other ID is refused.
        "local ffi = require('ffi')\n"
        "function zeroID(dq)\n"
        "  local h = ffi.cast('const uint8_t*', ffi.C.dnsdist_ffi_dnsquestion_get_header(dq))\n"
        "  if h[0] ~= 0 or h[1] ~= 0 then return DNSAction.Refused end\n"
        "  return DNSAction.None\n"
        "end\n"
        "addAction(AllRule(), LuaFFIAction(zeroID))\n"
        "addAction(HTTPPathRule('/r403'), HTTPStatusAction(403, 'refused', 'text/plain'))\n"
        "addAction(HTTPPathRule('/r410'), HTTPStatusAction(410, 'gone', 'text/plain'))\n"
        "addAction(HTTPPathRule('/r500'), HTTPStatusAction(500, 'broken', 'text/plain'))\n"
        "addAction(HTTPPathRule('/r403big'), HTTPStatusAction(403, string.rep('x', 10000), "
        "'text/plain'))\n"
        "addAction(HTTPPathRule('/short'), HTTPStatusAction(200, '0123456789a', "
        "'application/dns-message'))\n"
        "addAction(HTTPPathRule('/huge'), HTTPStatusAction(200, string.rep('y', 70000), "
        "'application/dns-message'))\n"
        "addAction(QNameRule('a.test.'), SpoofAction('192.0.2.1'))\n";
    std::ofstream(d + "/dnsdist.conf") << conf;
    dnsdist_ = spawn({"dnsdist", "--supervised", "--disable-syslog", "-C", d + "/dnsdist.conf"},
                     d + "/dnsdist.log");
    socat_ = spawn({"socat",
                    "OPENSSL-LISTEN:" + std::to_string(kH1Port) +
                        ",bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" + d +
                        "/ca-server.crt,key=" + d + "/ca-server.key",
                    "TCP:127.0.0.1:" + std::to_string(kPlainPort)},
                   d + "/socat.log");
    // The backend starts its threads after the processes are forked.
    responder_ = std::make_unique<Responder>(kBackendPort);
    if (!responder_->ok()) return "the DNS responder cannot listen";
    auto until = Clock::now() + 15s;
    while (!(portOpen(kH2Port) && portOpen(kH1Port) && portOpen(kUntrustedPort) &&
             portOpen(kPlainPort))) {
      if (Clock::now() > until) return "dnsdist did not start: " + readFile(d + "/dnsdist.log");
      std::this_thread::sleep_for(50ms);
    }
    logdetail::openLogIn(d + "/logs");
    return "";
  }

  ~DohEnv() {
    logdetail::closeLog();
    stopProcess(socat_);
    stopProcess(dnsdist_);
    responder_.reset();
    if (mounted_) ::umount("/etc/ssl/certs/ca-certificates.crt");
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  Responder& responder() { return *responder_; }
  std::string log() const { return readFile(dir_ + "/logs/engine.log"); }
  std::string dir() const { return dir_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::unique_ptr<Responder> responder_;
  pid_t dnsdist_ = -1, socat_ = -1;
};

DohEnv* g_env = nullptr;
std::string g_skip = "not set up";

#define NEED_DOH() \
  if (g_env == nullptr) GTEST_SKIP() << g_skip

// ---- an in-memory packet session ----

class MemSession : public platform::TunSession {
 public:
  void inject(Bytes pkt) {
    std::lock_guard<std::mutex> lock(mu_);
    inbox_.push_back(std::move(pkt));
    cv_.notify_all();
  }

  Result<std::span<const uint8_t>> receivePacket() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (ended_) return Error("the session has ended", ErrorKind::Closed);
    if (inbox_.empty()) return Error("no more items", ErrorKind::Empty);
    current_ = std::move(inbox_.front());
    inbox_.pop_front();
    return std::span<const uint8_t>(current_);
  }
  void releaseReceivePacket(std::span<const uint8_t>) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++released_;
    cv_.notify_all();
  }
  bool waitReadable(const Context& ctx, Duration limit) override {
    auto until = Clock::now() + limit;
    std::unique_lock<std::mutex> lock(mu_);
    while (inbox_.empty() && !ctx.cancelled() && Clock::now() < until) {
      cv_.wait_for(lock, 5ms);
    }
    return !inbox_.empty();
  }
  Result<std::span<uint8_t>> allocateSendPacket(size_t size) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (ended_) {
      ++afterEnd_;
      return Error("the session has ended", ErrorKind::Closed);
    }
    auto buf = std::make_unique<uint8_t[]>(size);
    std::span<uint8_t> s(buf.get(), size);
    allocs_.emplace(buf.get(), std::move(buf));
    return s;
  }
  void sendPacket(std::span<uint8_t> p) override {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (ended_) ++afterEnd_;
      sent_.emplace_back(p.begin(), p.end());
      allocs_.erase(p.data());
      cv_.notify_all();
      hook.swap(afterFirstSend);
    }
    if (hook) hook();
  }
  // Runs once, on the sending thread, after the first packet is sent.
  std::function<void()> afterFirstSend;
  void end() override {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
  }

  // Waits until n packets were sent (or the time passes); returns them all.
  std::vector<Bytes> waitSent(size_t n, Duration limit = 10s) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, limit, [&] { return sent_.size() >= n; });
    return sent_;
  }
  bool waitReleased(size_t n, Duration limit = 10s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return released_ >= n; });
  }
  size_t sentCount() {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_.size();
  }
  size_t waitSentCount(size_t n, Duration limit) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, limit, [&] { return sent_.size() >= n; });
    return sent_.size();
  }
  bool ended() {
    std::lock_guard<std::mutex> lock(mu_);
    return ended_;
  }
  int afterEnd() {
    std::lock_guard<std::mutex> lock(mu_);
    return afterEnd_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Bytes> inbox_;
  Bytes current_;
  size_t released_ = 0;
  std::map<uint8_t*, std::unique_ptr<uint8_t[]>> allocs_;
  std::vector<Bytes> sent_;
  bool ended_ = false;
  int afterEnd_ = 0;
};

class MemAdapter : public platform::TunAdapter {
 public:
  explicit MemAdapter(std::shared_ptr<std::atomic<bool>> closed) : closed_(std::move(closed)) {}
  const std::string& name() const override { return name_; }
  platform::NetLuid luid() const override { return {}; }
  Result<std::unique_ptr<platform::TunSession>> startSession(size_t) override {
    return Error("not here");
  }
  void close() override { closed_->store(true); }

 private:
  std::string name_ = "mem";
  std::shared_ptr<std::atomic<bool>> closed_;
};

const IPv4Bytes kDnsIP{10, 111, 222, 53};
const IPv4Bytes kClientIP{10, 111, 222, 1};

// A forwarder on an in-memory session, reading.
struct Rig {
  MemSession* session = nullptr;
  std::shared_ptr<std::atomic<bool>> adapterClosed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<dohForwarderImpl> fwd;

  Rig(const std::string& url, const std::vector<std::string>& addrs) {
    fwd = std::make_shared<dohForwarderImpl>(url, addrs);
    auto s = std::make_unique<MemSession>();
    session = s.get();
    fwd->session = std::move(s);
    fwd->adapter = std::make_unique<MemAdapter>(adapterClosed);
    fwd->dnsIP = kDnsIP;
    EXPECT_TRUE(fwd->startReading().ok());
  }
  ~Rig() { fwd->close(); }

  void send(const Bytes& query, uint16_t port = 40000) {
    session->inject(buildUDPPacket(port, 53, query, 0, kClientIP, kDnsIP));
  }
};

// A reply packet's parts, after checking its IPv4 and UDP headers.
struct ReplyPacket {
  uint16_t ipID = 0;
  uint16_t dstPort = 0;
  Bytes payload;
};

ReplyPacket openReply(const Bytes& p) {
  ReplyPacket r;
  EXPECT_GE(p.size(), 28u);
  if (p.size() < 28) return r;
  EXPECT_EQ(p[0], 0x45);
  EXPECT_EQ(size_t(p[2] << 8 | p[3]), p.size());
  EXPECT_EQ(p[9], 17);
  EXPECT_EQ((IPv4Bytes{p[12], p[13], p[14], p[15]}), kDnsIP);
  EXPECT_EQ((IPv4Bytes{p[16], p[17], p[18], p[19]}), kClientIP);
  EXPECT_EQ(onesSum(std::span(p.data(), 20)), 0xFFFF);
  EXPECT_EQ(p[20] << 8 | p[21], 53);
  Bytes pseudo(p.begin() + 12, p.begin() + 20);
  pseudo.insert(pseudo.end(), {0, 17, p[24], p[25]});
  pseudo.insert(pseudo.end(), p.begin() + 20, p.end());
  EXPECT_EQ(onesSum(pseudo), 0xFFFF);
  r.ipID = static_cast<uint16_t>(p[4] << 8 | p[5]);
  r.dstPort = static_cast<uint16_t>(p[22] << 8 | p[23]);
  r.payload.assign(p.begin() + 28, p.end());
  return r;
}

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

// ---- the forwarder ----

TEST(Forwarder, AnswersWithTheClientsIDOverBothHTTPVersions) {
  NEED_DOH();
  for (const auto& [url, addrs] : {std::pair{kH2, kH2Addrs}, std::pair{kH1, kH1Addrs}}) {
    SCOPED_TRACE(url);
    Rig rig(url, addrs);
    rig.send(makeQuery(0x1234, "a.test", 1), 40001);
    auto sent = rig.session->waitSent(1);
    ASSERT_EQ(sent.size(), 1u);
    ReplyPacket p = openReply(sent[0]);
    EXPECT_EQ(p.ipID, 1);  // the first reply carries identification 1
    EXPECT_EQ(p.dstPort, 40001);
    Reply a = parseReply(p.payload);
    EXPECT_EQ(a.id, 0x1234);
    EXPECT_EQ(a.rcode, 0);  // the server refuses any ID but 0
    EXPECT_EQ(a.firstA, (IPv4Bytes{192, 0, 2, 1}));

    rig.send(makeQuery(0xFFFF, "b.test", 1), 40002);  // through to the responder
    sent = rig.session->waitSent(2);
    ASSERT_EQ(sent.size(), 2u);
    p = openReply(sent[1]);
    EXPECT_EQ(p.ipID, 2);
    a = parseReply(p.payload);
    EXPECT_EQ(a.id, 0xFFFF);
    EXPECT_EQ(a.firstA, (IPv4Bytes{192, 0, 2, 2}));
  }
}

TEST(Forwarder, CutsLongAnswersTo8192BytesWithTC) {
  NEED_DOH();
  Rig rig(kH2, kH2Addrs);
  rig.send(makeQuery(0x4242, "big.test", 16));
  auto sent = rig.session->waitSent(1);
  ASSERT_EQ(sent.size(), 1u);
  ReplyPacket p = openReply(sent[0]);
  ASSERT_EQ(p.payload.size(), 8192u);
  Reply a = parseReply(p.payload);
  EXPECT_EQ(a.id, 0x4242);
  EXPECT_EQ(a.flags & 0x02, 0x02);  // TC
  EXPECT_EQ(a.qname, "big.test");
}

TEST(Forwarder, ServfailOrSilence) {
  NEED_DOH();
  const Bytes compressed = {0xAB, 0xCD, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 1, 0, 1};
  struct Case {
    const char* name;
    std::string url;
    Bytes query;
    bool replies;
  } cases[] = {
      {"11-byte answer", h2Path("/short"), makeQuery(0x0101, "x.test", 1), true},
      {"status 500", h2Path("/r500"), makeQuery(0x0202, "y.test", 28), true},
      {"no SERVFAIL for a compressed question", h2Path("/r500"), compressed, false},
      {"query under 12 bytes", kH2, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.url, kH2Addrs);
    rig.send(c.query);
    // Packets that are not queries to the DNS address are passed over.
    rig.session->inject(buildUDPPacket(40000, 5353, c.query, 0, kClientIP, kDnsIP));
    rig.session->inject(buildUDPPacket(40000, 53, c.query, 0, kClientIP, {10, 111, 222, 54}));
    ASSERT_TRUE(rig.session->waitReleased(3));
    auto sent = rig.session->waitSent(1, c.replies ? 10s : 1s);
    if (!c.replies) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    ReplyPacket p = openReply(sent[0]);
    EXPECT_EQ(p.payload, servfail(c.query));
    EXPECT_EQ(p.payload[3] & 0x0F, 2);
  }
}

TEST(Forwarder, RefusalSetsTheFlagAndLogsOnce) {
  NEED_DOH();
  const std::string line403 = "DoH server refused this device's address (HTTP 403)";
  const std::string line410 = "DoH server refused this device's address (HTTP 410)";
  size_t before403 = countOf(g_env->log(), line403);
  size_t before410 = countOf(g_env->log(), line410);

  Rig rig(h2Path("/r403"), kH2Addrs);
  EXPECT_FALSE(rig.fwd->refused());
  for (int i = 1; i <= 2; ++i) {
    rig.send(makeQuery(static_cast<uint16_t>(i), "a.test", 1));
    auto sent = rig.session->waitSent(i);
    ASSERT_EQ(sent.size(), size_t(i));
    EXPECT_EQ(parseReply(openReply(sent.back()).payload).rcode, 2);
  }
  EXPECT_TRUE(rig.fwd->refused());
  EXPECT_EQ(countOf(g_env->log(), line403), before403 + 1);

  rig.fwd->setURL(kH2);
  EXPECT_FALSE(rig.fwd->refused());
  rig.send(makeQuery(3, "a.test", 1));
  auto sent = rig.session->waitSent(3);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(parseReply(openReply(sent.back()).payload).rcode, 0);
  EXPECT_FALSE(rig.fwd->refused());

  rig.fwd->setURL(h2Path("/r410"));
  rig.send(makeQuery(4, "a.test", 1));
  sent = rig.session->waitSent(4);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_TRUE(rig.fwd->refused());
  EXPECT_EQ(countOf(g_env->log(), line410), before410 + 1);
  EXPECT_EQ(countOf(g_env->log(), line403), before403 + 1);
}

TEST(Forwarder, ShedsQueriesBeyond32InFlight) {
  NEED_DOH();
  Rig rig(kH2, kH2Addrs);
  for (uint16_t id = 1; id <= 32; ++id) rig.send(makeQuery(id, "hold.test", 1));
  ASSERT_TRUE(rig.session->waitReleased(32));
  rig.send(makeQuery(999, "a.test", 1));  // the 33rd
  ASSERT_TRUE(rig.session->waitReleased(33));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rig.session->sentCount(), 0u);

  // Let the held answers through (dnsdist may pass some queries on late).
  std::vector<Bytes> sent;
  for (auto until = Clock::now() + 15s; sent.size() < 32 && Clock::now() < until;) {
    g_env->responder().release();
    sent = rig.session->waitSent(32, 100ms);
  }
  ASSERT_EQ(sent.size(), 32u);
  std::set<uint16_t> ids;
  for (const auto& p : sent) ids.insert(parseReply(openReply(p).payload).id);
  EXPECT_EQ(ids.size(), 32u);
  EXPECT_EQ(ids.count(999), 0u);

  // The tokens are back: the next query is answered.
  rig.send(makeQuery(1000, "a.test", 1));
  sent = rig.session->waitSent(33);
  ASSERT_EQ(sent.size(), 33u);
  EXPECT_EQ(parseReply(openReply(sent.back()).payload).id, 1000);
}

// A client that sends its next query as soon as a reply arrives, with 32
// outstanding, is not shed: the answer's token is back before its reply leaves.
TEST(Forwarder, ATokenIsBackBeforeTheReplyLeaves) {
  NEED_DOH();
  Rig rig(kH2, kH2Addrs);
  for (uint16_t id = 1; id <= 31; ++id) rig.send(makeQuery(id, "hold.test", 1));
  ASSERT_TRUE(rig.session->waitReleased(31));
  // While the first reply is being sent, the next query comes (and the
  // reader has time to take it).
  rig.session->afterFirstSend = [&] {
    rig.send(makeQuery(777, "b.test", 1));
    rig.session->waitReleased(33);
    std::this_thread::sleep_for(100ms);
  };
  rig.send(makeQuery(32, "a.test", 1));
  auto sent = rig.session->waitSent(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(parseReply(openReply(sent[0]).payload).id, 32);
  EXPECT_EQ(parseReply(openReply(sent[1]).payload).id, 777);
  for (auto until = Clock::now() + 15s; sent.size() < 33 && Clock::now() < until;) {
    g_env->responder().release();
    sent = rig.session->waitSent(33, 100ms);
  }
}

TEST(Forwarder, SilentServerGivesServfailAfterSixSeconds) {
  NEED_DOH();
  Rig rig(kH2, kH2Addrs);
  auto t0 = Clock::now();
  Bytes q = makeQuery(0x5151, "hold.test", 1);
  rig.send(q);
  auto sent = rig.session->waitSent(1, 15s);
  auto took = Clock::now() - t0;
  g_env->responder().release();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(openReply(sent[0]).payload, servfail(q));
  EXPECT_GE(took, 5900ms);
}

TEST(Forwarder, CloseWritesNothingOnceItBegins) {
  NEED_DOH();
  auto rig = std::make_unique<Rig>(kH2, kH2Addrs);
  for (uint16_t id = 1; id <= 5; ++id) rig->send(makeQuery(id, "hold.test", 1));
  ASSERT_TRUE(rig->session->waitReleased(5));
  // The answers arrive while the forwarder closes.
  std::thread releaser([] {
    for (int i = 0; i < 20; ++i) {
      g_env->responder().release();
      std::this_thread::sleep_for(5ms);
    }
  });
  auto t0 = Clock::now();
  rig->fwd->close();
  auto took = Clock::now() - t0;
  releaser.join();
  EXPECT_LT(took, 3s);  // the exchanges in flight end at once, not after 6 s
  EXPECT_EQ(rig->session->sentCount(), 0u);
  EXPECT_TRUE(rig->session->ended());
  EXPECT_EQ(rig->session->afterEnd(), 0);
  EXPECT_TRUE(rig->adapterClosed->load());
  rig->fwd->close();  // again: nothing
  g_env->responder().release();
}

// Sends n queries for name with at most inflight unanswered; returns the
// number of replies (bounded by limit). An answer task gives its token back
// just after its reply is written, so a client that refills at once may still
// find 32 taken: keep inflight well below 32 to count every reply.
size_t runLoad(Rig& rig, size_t n, size_t inflight, const std::string& name, Duration limit) {
  size_t sent = 0, got = rig.session->sentCount();
  const size_t base = got;
  for (auto until = Clock::now() + limit; got - base < n && Clock::now() < until;) {
    while (sent < n && sent - (got - base) < inflight) {
      rig.send(makeQuery(static_cast<uint16_t>(sent), name, 1));
      ++sent;
    }
    got = rig.session->waitSentCount(got + 1, 1s);
  }
  return got - base;
}

// Established connections from this namespace to a local port.
int connectionsTo(uint16_t port) {
  std::string cmd = "ss -Htn state established '( dport = :" + std::to_string(port) + " )'";
  FILE* f = ::popen(cmd.c_str(), "r");
  int lines = 0;
  for (int c; (c = std::fgetc(f)) != EOF;) lines += c == '\n';
  ::pclose(f);
  return lines;
}

TEST(Forwarder, SharesConnections) {
  NEED_DOH();
  if (!have("ss")) GTEST_SKIP() << "ss is not installed (iproute2)";
  {
    // HTTP/2: every exchange is a stream on one connection.
    Rig rig(kH2, kH2Addrs);
    EXPECT_EQ(runLoad(rig, 1000, 16, "a.test", 60s), 1000u);
    EXPECT_EQ(connectionsTo(kH2Port), 1);
    rig.fwd->close();
    EXPECT_EQ(connectionsTo(kH2Port), 0);
  }
  {
    // HTTP/1.1: one connection per exchange in flight, at most 4 kept idle.
    Rig rig(kH1, kH1Addrs);
    EXPECT_EQ(runLoad(rig, 300, 16, "a.test", 60s), 300u);
    int idle = connectionsTo(kH1Port);
    EXPECT_GE(idle, 1);
    EXPECT_LE(idle, 4);
    rig.fwd->close();
    EXPECT_EQ(connectionsTo(kH1Port), 0);
  }
}

// ---- through a real TUN adapter, with dig as the client ----

TEST(ForwarderTun, DigGetsAnswersThroughTheAdapter) {
  NEED_DOH();
  if (!have("dig")) GTEST_SKIP() << "dig is not installed (dnsutils)";
  auto adapter = platform::createTunAdapter("Vantik DNS test", "Vantik", platform::Guid{});
  if (!adapter) GTEST_SKIP() << "no TUN adapter here: " << adapter.error().message();
  auto session = (*adapter)->startSession(0x400000);
  ASSERT_TRUE(session.ok()) << session.error().message();
  char ifname[IF_NAMESIZE] = {};
  ASSERT_NE(::if_indextoname(static_cast<unsigned>((*adapter)->luid().Value), ifname), nullptr);
  ASSERT_EQ(std::system(("ip addr add 10.111.222.1/24 dev " + std::string(ifname) +
                         " && ip link set " + ifname + " up")
                            .c_str()),
            0);

  auto fwd = std::make_shared<dohForwarderImpl>(kH2, kH2Addrs);
  fwd->adapter = std::move(*adapter);
  fwd->session = std::move(*session);
  fwd->dnsIP = kDnsIP;
  ASSERT_TRUE(fwd->startReading().ok());

  auto dig = [](const std::string& args) {
    std::string out;
    FILE* f = ::popen(("dig @10.111.222.53 +tries=1 +time=5 " + args + " 2>&1").c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
    return out;
  };
  // dig checks that the reply's ID is its own; the kernel checks both checksums.
  std::string a = dig("a.test A");
  EXPECT_NE(a.find("status: NOERROR"), std::string::npos) << a;
  EXPECT_NE(a.find("192.0.2.1"), std::string::npos) << a;
  std::string big = dig("big.test TXT +ignore +bufsize=65000");
  EXPECT_NE(big.find(" tc"), std::string::npos) << big;
  EXPECT_NE(big.find("MSG SIZE  rcvd: 8192"), std::string::npos) << big;

  fwd->close();  // ends the session and deletes the adapter this test created
  EXPECT_NE(std::system(("ip link show " + std::string(ifname) + " >/dev/null 2>&1").c_str()), 0);
}

// ---- bring-up of DNS-only mode ----

TEST(StartDNSParts, DialListAndTarget) {
  // Only IPv4 texts in dotted form count, each with the URL's port.
  EXPECT_EQ(dialListFromIPs({"10.0.0.1", "::1", "::ffff:10.0.0.2", "", "10.0.0.03", "x"}, "8443"),
            (std::vector<std::string>{"10.0.0.1:8443"}));
  struct Case {
    std::string url;
    bool ok;
    std::string host, port;
  } cases[] = {
      {"https://doh.test:8443/dns-query", true, "doh.test", "8443"},
      {"HTTPS://Doh.Test/dns-query", true, "Doh.Test", "443"},
      {"https://10.0.0.1/q", true, "10.0.0.1", "443"},
      {"http://doh.test/dns-query", false, "", ""},
      {"https:///dns-query", false, "", ""},
      {"https://:443/dns-query", false, "", ""},
      {"doh.test/dns-query", false, "", ""},
      {"https://doh.test:44x/", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto t = parseDoHTarget(c.url);
    ASSERT_EQ(t.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(t.error().message(), "The DNS server address is invalid.");
      continue;
    }
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->port, c.port);
  }
}

TEST(StartDNSParts, AdapterGuidIsTheMD5LaidOverTheGuid) {
  // MD5("") = d41d8cd98f00b204e9800998ecf8427e (RFC 1321).
  platform::Guid g = adapterGuid("");
  EXPECT_EQ(g.Data1, 0xd98c1dd4u);
  EXPECT_EQ(g.Data2, 0x008f);
  EXPECT_EQ(g.Data3, 0x04b2);
  EXPECT_EQ(g.Data4, (std::array<uint8_t, 8>{0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e}));
  // MD5("abc") = 900150983cd24fb0d6963f7d28e17f72.
  g = adapterGuid("abc");
  EXPECT_EQ(g.Data1, 0x98500190u);
  EXPECT_EQ(g.Data4, (std::array<uint8_t, 8>{0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72}));
  EXPECT_EQ(adapterGuid("Vantik VPN"), adapterGuid("Vantik VPN"));
  EXPECT_NE(adapterGuid("Vantik VPN"), adapterGuid("Vantik VPN 2"));
}

TEST(StartDNSParts, PreflightMessage) {
  Bytes want = {0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  Bytes q = makeQuery(0, std::string(dohCheckName), 1);
  EXPECT_EQ(preflightMessage(), q);
  EXPECT_EQ(Bytes(q.begin(), q.begin() + 12), want);
}

TEST(StartDNSParts, ParseAnswerA) {
  Bytes q = makeQuery(0x2222, "www.doh.test", 1);
  auto answer = [&](uint8_t rcode, std::initializer_list<Bytes> rrs, uint16_t id = 0x2222) {
    Bytes a = q;
    a[0] = static_cast<uint8_t>(id >> 8);
    a[1] = static_cast<uint8_t>(id);
    a[2] = 0x81;
    a[3] = static_cast<uint8_t>(0x80 | rcode);
    a[7] = static_cast<uint8_t>(rrs.size());
    for (const auto& r : rrs) a.insert(a.end(), r.begin(), r.end());
    return a;
  };
  // www.doh.test CNAME doh.test (a pointer into the question), then two A records.
  const Bytes cname = {0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 2, 0xC0, 16};
  const Bytes a1 = {0xC0, 16, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 7};
  const Bytes a2 = {0xC0, 16, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 8};
  auto ok = parseAnswerA(answer(0, {cname, a1, a2}), 0x2222);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(*ok, (std::vector<IPAddr>{mustParseAddr("192.0.2.7"), mustParseAddr("192.0.2.8")}));
  EXPECT_FALSE(parseAnswerA(answer(0, {a1}, 0x2223), 0x2222).ok());
  EXPECT_TRUE(parseAnswerA(answer(3, {}), 0x2222).error().is(ErrorKind::NotFound));
  EXPECT_FALSE(parseAnswerA(answer(2, {a1}), 0x2222).ok());
  EXPECT_FALSE(parseAnswerA(answer(0, {cname}), 0x2222).ok());
  Bytes cut = answer(0, {a1, a2});
  cut.resize(cut.size() - 3);  // the second record cut short: the first still counts
  EXPECT_EQ(parseAnswerA(cut, 0x2222)->size(), 1u);
  EXPECT_FALSE(parseAnswerA(Bytes(q.begin(), q.begin() + 11), 0x2222).ok());
}

// A DNS server on 1.1.1.1:53 inside the test's namespace, where the bootstrap
// resolver sends its queries: answers doh.test with A 127.0.0.1 (after one
// datagram with a wrong ID), any other name with NXDOMAIN; silent() holds
// every answer back.
class BootstrapServer {
 public:
  BootstrapServer() {
    std::system("ip addr add 1.1.1.1/32 dev lo >/dev/null 2>&1");
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    sa.sin_addr.s_addr = htonl(0x01010101);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    thread_ = std::thread([this] { serve(); });
  }
  ~BootstrapServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  int queries() const { return queries_.load(); }
  std::atomic<bool> silent{false};

 private:
  void serve() {
    uint8_t buf[1500];
    while (!stop_) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 12) continue;
      ++queries_;
      if (silent) continue;
      Bytes a(buf, buf + n);
      a[2] = 0x81;
      a[3] = 0x80;
      if (parseReply(a).qname == "doh.test") {
        Bytes wrong = a;
        wrong[0] ^= 0xFF;
        ::sendto(fd_, wrong.data(), wrong.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
        a[7] = 1;
        a.insert(a.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1});
      } else {
        a[3] = 0x83;
      }
      ::sendto(fd_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

TEST(StartDNSParts, BootstrapResolverAsksOnlyItsServer) {
  NEED_DOH();
  BootstrapServer server;
  ASSERT_TRUE(server.ok());
  EXPECT_EQ(bootstrapResolver().server(), "1.1.1.1:53");
  auto r = bootstrapResolver().lookupIPv4(Context::background(), "doh.test");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, std::vector<IPAddr>{mustParseAddr("127.0.0.1")});
  auto none = bootstrapResolver().lookupIPv4(Context::background(), "nowhere.test");
  EXPECT_FALSE(none.ok());

  server.silent = true;
  auto [ctx, cancel] = withTimeout(Context::background(), 300ms);
  auto silent = bootstrapResolver().lookupIPv4(ctx, "doh.test");
  cancel();
  ASSERT_FALSE(silent.ok());
  EXPECT_TRUE(silent.error().is(ErrorKind::DeadlineExceeded)) << silent.error().message();
}

// A TCP port that takes connections and never says a word.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof sa;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &l);
    port_ = ntohs(sa.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  std::string url() const { return "https://doh.test:" + std::to_string(port_) + "/dns-query"; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(StartDNS, FailuresGiveTheirMessages) {
  NEED_DOH();
  BootstrapServer server;
  ASSERT_TRUE(server.ok());
  SilentServer silent;
  const std::string notAnswering = "The DNS server isn't answering. Try another one.";
  const std::string refused = "The DNS server refused this device. Refresh the list and try again.";
  struct Case {
    const char* name;
    std::string url;
    std::vector<std::string> ips;
    std::string message;
    std::string logLine;  // expected once in the log; empty: no check line
  } cases[] = {
      {"http scheme",
       "http://doh.test:8443/dns-query",
       {"127.0.0.1"},
       "The DNS server address is invalid.",
       ""},
      {"unresolvable host",
       "https://nowhere.test/dns-query",
       {"::1", "bad"},
       "Couldn't find the DNS server nowhere.test.",
       ""},
      {"403", h2Path("/r403"), {"127.0.0.1"}, refused, ""},
      {"410", "https://doh.test:8443/r410", {}, refused, ""},
      {"500", h2Path("/r500"), {"127.0.0.1"}, notAnswering, "DoH check failed: status 500, <nil>"},
      {"silent server", silent.url(), {"127.0.0.1"}, notAnswering, "DoH check failed: status 0, "},
      // An IP literal needs no lookup: dialed as it is (the certificate names
      // doh.test only, so the check fails), or, for IPv6, nothing to dial.
      {"IPv4 literal host",
       "https://127.0.0.1:8443/dns-query",
       {},
       notAnswering,
       "DoH check failed: status 0, "},
      {"IPv6 literal host", "https://[::1]/dns-query", {}, "Couldn't find the DNS server ::1.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manager m(ManagerHooks{});
    int asked = server.queries();
    size_t checks = countOf(g_env->log(), "DoH check failed:");
    size_t line = c.logLine.empty() ? 0 : countOf(g_env->log(), c.logLine);
    auto r = startDNS(m, Context::background(), c.url, c.ips);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
    if (c.logLine.empty()) {
      EXPECT_EQ(countOf(g_env->log(), "DoH check failed:"), checks);
    } else {
      EXPECT_EQ(countOf(g_env->log(), c.logLine), line + 1) << g_env->log();
    }
    // The bootstrap resolver is asked only when the request names no address.
    const bool literal = std::string(c.name).find("literal") != std::string::npos;
    if ((c.ips.empty() && !literal) || std::string(c.name) == "unresolvable host") {
      EXPECT_GT(server.queries(), asked);
    } else {
      EXPECT_EQ(server.queries(), asked);
    }
    EXPECT_FALSE(adapterExists("Vantik VPN"));
  }
}

std::string runDig(const std::string& args) {
  std::string out;
  FILE* f = ::popen(("dig +tries=1 +time=5 " + args + " 2>&1").c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// The whole mode as the engine runs it: a connect request, the bring-up with
// the bootstrap resolver finding the server, dig through the adapter, and a
// disconnect that takes everything down again.
TEST(StartDNS, ConnectAnswerDisconnect) {
  NEED_DOH();
  if (!have("dig")) GTEST_SKIP() << "dig is not installed (dnsutils)";
  BootstrapServer server;
  ASSERT_TRUE(server.ok());
  char tmpl[] = "/tmp/vantik-startdns-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  platform::setRegistryRoot(std::string(tmpl) + "/registry");
  auto ruleExists = [] { return platform::openKey(nrptKey, platform::RegAccess::Read).ok(); };

  ManagerHooks h;
  h.verifySigned = [](std::string_view, std::string_view, int64_t, std::string_view, int64_t) {
    return success();
  };
  h.startDNS = startDNS;
  h.removeNRPT = [] { removeNRPT(); };
  h.clearAdapter = [](const std::string& a) { clearAdapter(a); };
  h.adapterExists = [](const std::string& a) { return adapterExists(a); };
  auto entries = [](const char* dir) {
    return std::distance(fs::directory_iterator(dir), fs::directory_iterator{});
  };
  // Twice: what the first round starts once per process (and keeps) is not
  // counted against the second.
  long fdsBefore = 0, threadsBefore = 0;
  size_t backendBefore = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    fdsBefore = entries("/proc/self/fd");
    threadsBefore = entries("/proc/self/task");
    backendBefore = g_env->responder().connections();
    Manager m(h);
    request req;
    req.Cmd = "connect";
    req.Protocol = "dns";
    req.DoH = kH2;  // no addresses: the bootstrap resolver finds doh.test
    req.Sig = "sig";
    req.Expires = 1;
    ASSERT_TRUE(m.Connect(req).ok());
    Status st = m.Status();
    EXPECT_EQ(st.State, "connecting");
    for (auto until = Clock::now() + 30s; st.State == "connecting" && Clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
      st = m.Status();
    }
    ASSERT_EQ(st.State, "connected") << st.Error << "\n" << g_env->log();
    EXPECT_GT(server.queries(), 0);
    EXPECT_TRUE(adapterExists("Vantik VPN"));
    EXPECT_TRUE(ruleExists());

    // dig checks that the reply's ID is its own.
    std::string a = runDig("@10.111.222.53 a.test A");
    EXPECT_NE(a.find("status: NOERROR"), std::string::npos) << a;
    EXPECT_NE(a.find("192.0.2.1"), std::string::npos) << a;
    std::string b = runDig("@10.111.222.53 b.test A");  // through to the responder
    EXPECT_NE(b.find("192.0.2.2"), std::string::npos) << b;

    m.Disconnect();
    m.joinTasks();
    EXPECT_EQ(m.Status().State, "disconnected");
    EXPECT_FALSE(adapterExists("Vantik VPN"));
    EXPECT_FALSE(ruleExists());
    std::string gone = runDig("@10.111.222.53 +time=1 a.test A");
    EXPECT_EQ(gone.find("status: NOERROR"), std::string::npos) << gone;
  }
  // No thread or descriptor is left behind (but those of the test's own DNS
  // backend, one of each per connection that dnsdist opened to it).
  const auto backend = static_cast<long>(g_env->responder().connections() - backendBefore);
  EXPECT_EQ(entries("/proc/self/task"), threadsBefore + backend);
  EXPECT_EQ(entries("/proc/self/fd"), fdsBefore + backend);
  platform::setRegistryRoot("");
  std::error_code ec;
  fs::remove_all(tmpl, ec);
}

// Brings the loopback interface of the new network namespace up.
bool loopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace
}  // namespace vantik

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  using namespace vantik;
  std::unique_ptr<DohEnv> env;
  if (::geteuid() != 0) {
    g_skip = "needs root (private mount and network namespaces)";
  } else if (!have("dnsdist") || !have("socat") || !have("openssl")) {
    g_skip = "needs dnsdist, socat and openssl (scripts/setup.sh installs them)";
  } else if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
    g_skip = std::string("unshare: ") + std::strerror(errno);
  } else if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || !loopbackUp()) {
    g_skip = "cannot make the mounts private or bring loopback up";
  } else {
    env = std::make_unique<DohEnv>();
    std::string why = env->start();
    if (why.empty()) {
      g_env = env.get();
    } else {
      g_skip = why;
    }
  }
  int rc = RUN_ALL_TESTS();
  g_env = nullptr;
  env.reset();
  return rc;
}
