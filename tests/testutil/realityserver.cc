#include "tests/testutil/realityserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "base/crypto/aead.h"
#include "base/crypto/kdf.h"
#include "base/crypto/x25519.h"
#include "net/tls13/keyschedule.h"
#include "net/tls13/keyshare.h"
#include "net/tls13/messages.h"
#include "net/tls13/record.h"
#include "tests/testutil/tls13server.h"

namespace vantik::testutil {
namespace {

using namespace net::tls13;

bool sendAll(int fd, ByteView d) {
  while (!d.empty()) {
    ssize_t n = ::send(fd, d.data(), d.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    d = d.subspan(size_t(n));
  }
  return true;
}

// The session after the server's flight: the client's Finished is skipped,
// then records of application data are opened.
class Session final : public RealitySession {
 public:
  Session(int fd, RecordLayer rec, const CipherSuite& suite, Bytes clientKey,
          const std::atomic<bool>& stop)
      : fd_(fd),
        rec_(std::move(rec)),
        suite_(suite),
        clientKey_(std::move(clientKey)),
        stop_(stop) {}
  int fd() const override { return fd_; }
  bool stopping() const override { return stop_; }
  int readSome(std::vector<uint8_t>& out) override { return read(out, false); }
  int readRecord(std::vector<uint8_t>& out) override { return read(out, true); }
  bool hasUnread() const override { return !rec_.buffered().empty(); }
  std::vector<uint8_t> takeUnread() override { return rec_.takeBuffered(); }
  int read(std::vector<uint8_t>& out, bool oneRecord) {
    size_t got = 0;
    uint8_t buf[16384];
    while (true) {
      uint8_t type, alert;
      Bytes plain;
      std::string why;
      auto r = rec_.next(type, plain, alert, why);
      if (r == RecordLayer::Read::Failed) return -1;
      if (r == RecordLayer::Read::NeedMore) {
        if (got > 0) return int(got);
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return -1;
        rec_.append(ByteView(buf, size_t(n)));
        continue;
      }
      if (!finished_) {
        if (type != kHandshake) continue;  // the compatibility ChangeCipherSpec
        finished_ = true;
        (void)rec_.setReadKey(suite_, clientKey_);
        continue;
      }
      if (type == kAlert) return got > 0 ? int(got) : -1;  // close_notify
      if (type != kApplicationData) continue;
      out.insert(out.end(), plain.begin(), plain.end());
      got += plain.size();
      if (oneRecord && got > 0) return int(got);
    }
  }
  bool write(std::span<const uint8_t> data) override {
    while (!data.empty()) {
      const size_t n = std::min<size_t>(data.size(), 16000);
      Bytes record;
      if (!rec_.write(kApplicationData, data.first(n), record).ok() || !sendAll(fd_, record)) {
        return false;
      }
      data = data.subspan(n);
    }
    return true;
  }

 private:
  int fd_;
  RecordLayer rec_;
  const CipherSuite& suite_;
  Bytes clientKey_;
  const std::atomic<bool>& stop_;
  bool finished_ = false;
};

}  // namespace

RealityTestServer::RealityTestServer(RealityServerOptions o) : o_(std::move(o)) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(o_.listenPort);
  if (::inet_pton(AF_INET, o_.listenAddress.c_str(), &a.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return;
  }
  listen_ = fd;
  socklen_t len = sizeof a;
  ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { run(); });
}

RealityTestServer::~RealityTestServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) ::shutdown(c->fd, SHUT_RDWR);
  }
  reap(true);
  if (listen_ >= 0) ::close(listen_);
}

void RealityTestServer::reap(bool all) {
  std::list<std::unique_ptr<Conn>> gone;
  {
    std::lock_guard lock(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (all || (*it)->done) {
        gone.push_back(std::move(*it));
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : gone) {
    c->thread.join();
    ::close(c->fd);
  }
}

void RealityTestServer::run() {
  while (!stop_) {
    reap(false);
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept(listen_, nullptr, nullptr);
    if (fd < 0) continue;
    ++accepted_;
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    Conn* raw = c.get();
    {
      std::lock_guard lock(mu_);
      conns_.push_back(std::move(c));
    }
    raw->thread = std::thread([this, raw] {
      serve(raw->fd);
      ::shutdown(raw->fd, SHUT_RDWR);
      raw->done = true;
    });
  }
}

void RealityTestServer::serve(int fd) {
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The first handshake message, whole, and the raw bytes that carried it.
  Bytes raw;
  ClientHello h;
  uint8_t buf[16384];
  while (true) {
    if (auto msg = firstHandshakeMessage(raw)) {
      h.msg = std::move(*msg);
      break;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    raw.insert(raw.end(), buf, buf + n);
  }

  // Open the token.
  bool good = false;
  Bytes authKey(32);
  if (parseClientHello(h) && h.sessionId.size() == 32 && h.keyShare(kX25519).size() == 32) {
    auto shared = crypto::x25519(o_.privateKey, h.keyShare(kX25519));
    if (shared.ok() && crypto::hkdf(crypto::HashKind::Sha256, h.random.first(20), *shared,
                                    crypto::bytesOf("REALITY"), authKey)
                           .ok()) {
      Bytes aad = h.msg;
      std::fill_n(aad.begin() + 39, 32, 0);
      auto aead = crypto::Aead::create(crypto::AeadKind::Aes256Gcm, authKey);
      uint8_t plain[16];
      if (aead.ok() && aead->open(h.random.subspan(20), aad, h.sessionId, plain).ok()) {
        int64_t t = int64_t(uint32_t(plain[4]) << 24 | plain[5] << 16 | plain[6] << 8 | plain[7]);
        int64_t now = int64_t(std::time(nullptr));
        bool known = false;
        for (const auto& id : o_.shortIds) known |= std::equal(id.begin(), id.end(), plain + 8);
        good = plain[0] == 26 && plain[1] == 3 && plain[2] == 27 && known && t > now - 120 &&
               t < now + 120;
      }
    }
  }

  if (!good) {  // forward to the real server
    ++forwarded_;
    int up = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(o_.upstreamPort);
    ::inet_pton(AF_INET, o_.upstreamAddress.c_str(), &a.sin_addr);
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !sendAll(up, raw)) {
      ::close(up);
      return;
    }
    pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
    while (!stop_) {
      if (::poll(p, 2, 100) < 0) break;
      bool done = false;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0 || !sendAll(p[1 - i].fd, ByteView(buf, size_t(n)))) done = true;
      }
      if (done) break;
    }
    ::close(up);
    return;
  }

  // The handshake: ServerHello, then EncryptedExtensions, Certificate,
  // CertificateVerify (Ed25519) and Finished.
  Ed25519Cert cert(authKey);
  ServerHandshake hs;
  auto flight = hs.answer(h, kX25519, cert, cert);
  if (!flight.ok()) return;
  RecordLayer& rec = hs.records();
  KeySchedule& ks = hs.keys();
  const CipherSuite& suite = hs.suite();
  Bytes out = std::move(*flight);
  (void)rec.setWriteKey(suite, ks.serverApplication());
  if (!sendAll(fd, out)) return;

  Session session(fd, std::move(rec), suite, ks.clientApplication(), stop_);
  if (o_.onSession) return o_.onSession(session);
  std::vector<uint8_t> in;
  while (!stop_) {
    in.clear();
    if (session.readSome(in) < 0 || !session.write(in)) return;
  }
}

}  // namespace vantik::testutil
