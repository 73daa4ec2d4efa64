// The DoH forwarder's test fixtures: DNS messages, a small DNS responder, an
// in-memory packet session, and the DoH server environment that main() sets up
// once for the whole run (dnsonly_env.cc).
//
// The test runs in private mount and network namespaces that its main() makes
// before any thread starts: the loopback interface is its own, and a CA bundle
// holding only the test CA is bind-mounted over the system's bundle, so the
// product's ordinary certificate check trusts the test server and nothing else.
// Without root, dnsdist, socat or openssl the tests are skipped.
#pragma once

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
#include "tests/testutil/child.h"

#include "tests/testutil/shell.h"

namespace vantik::dnsonlytest {

using namespace std::chrono_literals;
using namespace net;  // NOLINT: the packet helpers and DNS messages
using testutil::countOf;
using testutil::have;
using testutil::readFile;
namespace fs = std::filesystem;

using Bytes = std::vector<uint8_t>;

// ---- DNS messages ----

inline Bytes makeQuery(uint16_t id, const std::string& name, uint16_t qtype) {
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

inline Reply parseReply(std::span<const uint8_t> m) {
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
inline uint16_t onesSum(std::span<const uint8_t> b) {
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

// ---- the DoH server environment ----

constexpr uint16_t kH2Port = 8443;         // dnsdist, TLS, HTTP/2 by ALPN
constexpr uint16_t kH1Port = 8444;         // socat TLS front, no ALPN: HTTP/1.1
constexpr uint16_t kUntrustedPort = 8445;  // dnsdist with a certificate of another CA
constexpr uint16_t kPlainPort = 8080;      // dnsdist, plain HTTP, behind socat
constexpr uint16_t kBackendPort = 5300;    // the Responder

inline const std::string kH2 = "https://doh.test:8443/dns-query";
inline const std::string kH1 = "https://doh.test:8444/dns-query";
inline const std::vector<std::string> kH2Addrs = {"127.0.0.1:8443"};
inline const std::vector<std::string> kH1Addrs = {"127.0.0.1:8444"};

inline std::string h2Path(const std::string& path) { return "https://doh.test:8443" + path; }

// dnsdist serving DoH over HTTP/2 itself and over HTTP/1.1 behind socat (a TLS
// front that offers no ALPN), answering from spoofed records, fixed HTTP
// answers and the Responder (its tcpOnly backend); certificates of a test CA
// that the system bundle holds alone, and of another CA.
class DohEnv {
 public:
  // Empty when every part started; otherwise why not.
  std::string start();
  ~DohEnv();

  Responder& responder() { return *responder_; }
  std::string log() const { return readFile(dir_ + "/logs/engine.log"); }
  std::string dir() const { return dir_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::unique_ptr<Responder> responder_;
  testutil::ChildProcess dnsdist_, socat_;
};

// The environment of the run; null when the tests are skipped, for g_skip.
extern DohEnv* g_env;
extern std::string g_skip;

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

inline const IPv4Bytes kDnsIP{10, 111, 222, 53};
inline const IPv4Bytes kClientIP{10, 111, 222, 1};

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

inline ReplyPacket openReply(const Bytes& p) {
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

}  // namespace vantik::dnsonlytest
