#include "engine/dnsonly.h"

#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <utility>

#include "base/format.h"
#include "base/url.h"
#include "engine/adapter.h"
#include "engine/log.h"
#include "engine/nrpt.h"
#include "engine/routes.h"
#include "platform/poller.h"
#include "platform/resolve.h"
#include "platform/truststore.h"
#include "platform/udp.h"

namespace vantik {

using namespace std::chrono_literals;

// ---- waitGroup ----

void waitGroup::add(int n) {
  std::lock_guard<std::mutex> lock(mu_);
  n_ += n;
}

void waitGroup::done() {
  std::lock_guard<std::mutex> lock(mu_);
  if (--n_ == 0) cv_.notify_all();
}

void waitGroup::wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return n_ <= 0; });
}

// ---- dialing ----

Result<platform::NativeSocket> dialDoH(const std::vector<std::string>& addrs,
                                       std::atomic<uint32_t>& cursor, const Signal& cancel) {
  if (addrs.empty()) return Error("dial: no DoH server address");
  const uint32_t start = cursor.load();
  const size_t n = addrs.size();
  std::optional<Error> last;
  for (size_t i = 0; i < n; ++i) {
    const std::string& a = addrs[(start + i) % n];
    auto s = platform::dialTCP4(a, dohConnectLimit, cancel);
    if (s) return *s;
    last = s.error();
    if (s.error().is(ErrorKind::Cancelled)) break;  // not the address's fault
    cursor.fetch_add(1);
  }
  return *last;
}

// ---- the HTTP client ----

namespace {

const char kContentType[] = "application/dns-message";
constexpr size_t kMaxResponseHead = 64 * 1024;  // status line and headers of HTTP/1.1
constexpr size_t kReadBuffer = 64 * 1024;
constexpr size_t kMaxOutput = 256 * 1024;  // TLS plaintext waiting to be written
constexpr int kMaxAttempts = 2;            // an exchange the server did not take is sent again
constexpr int32_t kConnectionWindow = 1 << 24;

// The parts of a DoH URL that an exchange needs.
struct Target {
  std::string host;       // the TLS server name and the name the certificate must carry
  std::string authority;  // :authority and Host: the host, with the port unless it is 443
  std::string path;       // path and query as written
};

Result<Target> targetOf(const std::string& url) {
  auto u = parseUrl(url);
  if (!u) return u.error();
  if (u->scheme != "https") return Error(format("unsupported protocol scheme %q", u->scheme));
  if (u->host.empty()) return Error("no Host in request URL");
  Target t;
  t.host = u->host;
  const std::string port = u->port.empty() ? "443" : u->port;
  t.authority = port == "443"
                    ? (t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host)
                    : joinHostPort(t.host, port);
  t.path = u->rawPath.empty() ? "/" : u->rawPath;
  if (u->hasQuery) t.path += "?" + u->rawQuery;
  return t;
}

// The text of the OpenSSL errors queued on this thread (and clears them).
std::string tlsErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown error" : out;
}

}  // namespace

// One exchange between its start and its end. The client owns it while it
// runs; complete() is called exactly once and the object is deleted after.
class dohExchange {
 public:
  virtual ~dohExchange() = default;
  virtual void complete(dohResult r) = 0;

  std::string url;
  std::vector<uint8_t> body;
  TimePoint deadline;
  bool underLife = false;  // ends when the client's owner ends its queries
  // Set by the client.
  uint64_t id = 0;
  std::optional<Context> ctx;  // with a subscription when the caller gave a context
  uint64_t token = 0;
  std::shared_ptr<const Target> target;
  struct Conn* conn = nullptr;
  int32_t stream = -1;
  size_t sent = 0;  // body bytes handed to HTTP/2
  int attempts = 0;
  uint64_t dialId = 0;  // the connection being made for it
  // The response.
  int pendingStatus = 0;
  int status = 0;
  bool headersDone = false;
  bool anyResponse = false;
  size_t received = 0;
  std::vector<uint8_t> resp;

  // Takes body bytes within the limit of the status (65,535 for 200, 4,096
  // discarded for any other); false when the limit cut them short.
  bool takeBody(const uint8_t* p, size_t n) {
    const size_t limit = status == 200 ? dohMaxBody : dohDrainLimit;
    const size_t take = std::min(n, limit - received);
    if (status == 200) resp.insert(resp.end(), p, p + take);
    received += take;
    return take == n;
  }
};

namespace {

// An exchange whose outcome goes to a function.
class funcExchange final : public dohExchange {
 public:
  explicit funcExchange(std::function<void(dohResult)> f) : done_(std::move(f)) {}
  void complete(dohResult r) override { done_(std::move(r)); }

 private:
  std::function<void(dohResult)> done_;
};

// The response reader of HTTP/1.1.
struct H1Reader {
  enum class Stage { Head, Body, ChunkSize, ChunkData, ChunkDataEnd, Trailer, Done };
  enum class Framing { Length, Chunked, UntilClose };
  Stage stage = Stage::Head;
  Framing framing = Framing::Length;
  std::string head;  // the response head being read, or a chunk-size or trailer line
  int status = 0;
  bool keepAlive = true;
  uint64_t left = 0;

  void reset() { *this = H1Reader{}; }
};

}  // namespace

// One connection to the DoH server: TLS on a socket from the dial list, then
// HTTP/2 or HTTP/1.1 as ALPN decided.
struct Conn {
  enum class Kind { Handshake, H2, H1 };
  dohClient* client = nullptr;
  Kind kind = Kind::Handshake;
  std::string key;  // the authority whose exchanges it carries
  uint64_t dialId = 0;
  std::shared_ptr<const Target> target;
  platform::NativeSocket sock = platform::invalidSocket;
  SSL* ssl = nullptr;
  TimePoint handshakeDeadline;
  TimePoint idleSince;
  bool dead = false;
  bool readable = false;  // the last wait found it readable
  bool eof = false;       // the server has ended the stream
  std::string out;        // HTTP/1.1 request waiting for TLS
  std::string wire;       // TLS records waiting for room in the socket
  size_t wireOff = 0;
  // HTTP/2
  nghttp2_session* h2 = nullptr;
  bool goaway = false;
  size_t attached = 0;  // exchanges on its streams
  // HTTP/1.1
  dohExchange* busy = nullptr;
  H1Reader h1;

  ~Conn() {
    if (h2 != nullptr) nghttp2_session_del(h2);
    if (ssl != nullptr) SSL_free(ssl);
    platform::closeSocket(sock);
  }
};

// One thread drives every exchange of a forwarder and the connections they
// share: HTTP/2 streams on one connection, or HTTP/1.1 with one connection per
// exchange in flight and at most four kept idle. Requests submitted together
// leave in one TLS write. Connections are made by dialDoH on a helper thread
// and go through the TLS handshake on the client's thread; the URL's host is
// only the TLS server name, the certificate's name and the HTTP authority.
class dohClient {
 public:
  explicit dohClient(std::vector<std::string> addrs);
  ~dohClient() { close(); }
  dohClient(const dohClient&) = delete;
  dohClient& operator=(const dohClient&) = delete;

  // Starts x, limited to dohExchangeLimit; with ctx, the exchange also ends
  // when ctx does, with ctx's error. x->complete runs exactly once: on the
  // client's thread, or at once on the caller's when the client is closed.
  void start(std::unique_ptr<dohExchange> x, const Context* ctx);
  // Ends every exchange started with underLife set, with why.
  void endLife(const Error& why);
  // Ends every exchange still running, closes all connections and stops the
  // thread. Later calls do nothing.
  void close();

 private:
  struct DialResult {
    uint64_t dialId = 0;
    std::string key;
    std::shared_ptr<const Target> target;
    Result<platform::NativeSocket> sock = Error("not dialed");
  };
  // What other threads (and context callbacks) reach, kept alive by them.
  struct Shared {
    std::unique_ptr<platform::SocketPoller> poller;
    Signal stop;  // raised at close: ends dials in progress
    std::mutex mu;
    bool closing = false;
    bool sleeping = false;  // the client's thread waits, or is about to
    bool woken = false;     // a wake-up has been sent since it last looked
    std::vector<dohExchange*> adds;
    std::vector<uint64_t> cancels;
    std::vector<DialResult> dials;
    std::optional<Error> endLife;

    // With mu held: wakes the thread if it waits.
    bool needWake() {
      if (!sleeping || woken) return false;
      woken = true;
      return true;
    }
  };

  void run();
  void admit(dohExchange* x);
  void dispatch();
  void startDial(dohExchange* x);
  void onDial(DialResult d);
  bool pull(Conn& c);
  bool push(Conn& c);
  int readTLS(Conn& c, uint8_t* buf, size_t n);
  void handshake(Conn& c);
  void service(Conn& c);
  void readH2(Conn& c);
  void readH1(Conn& c);
  bool feedH1(Conn& c, const uint8_t* p, size_t n);
  bool submitH2(Conn& c, dohExchange* x);
  void startH1(Conn& c, dohExchange* x);
  void flush(Conn& c);
  void kill(Conn& c, const Error& why);
  void h1Done(Conn& c, bool reusable);
  void expire(TimePoint now);
  void trimIdle();
  TimePoint nextDeadline() const;
  void requeue(dohExchange* x);
  void finish(dohExchange* x, std::optional<Error> why);
  void failDial(const std::string& key, uint64_t dialId, const Error& why);
  std::shared_ptr<const Target> targetFor(const std::string& url, Error* err);

  // nghttp2 callbacks (user data: the Conn).
  static int onHeader(nghttp2_session* s, const nghttp2_frame* f, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t flags,
                      void* ud);
  static int onFrameRecv(nghttp2_session* s, const nghttp2_frame* f, void* ud);
  static int onData(nghttp2_session* s, uint8_t flags, int32_t stream, const uint8_t* data,
                    size_t len, void* ud);
  static int onStreamClose(nghttp2_session* s, int32_t stream, uint32_t code, void* ud);
  static ssize_t onReadBody(nghttp2_session* s, int32_t stream, uint8_t* buf, size_t len,
                            uint32_t* flags, nghttp2_data_source* src, void* ud);

  const std::vector<std::string> addrs_;
  std::atomic<uint32_t> cursor_{0};  // the dial cursor
  std::shared_ptr<Shared> sh_;
  SSL_CTX* tls_ = nullptr;
  nghttp2_session_callbacks* h2cb_ = nullptr;
  std::optional<Error> setupErr_;  // the client could not be made
  std::atomic<uint64_t> nextId_{1};

  // The client's thread alone.
  std::vector<std::unique_ptr<Conn>> conns_;
  std::vector<dohExchange*> pending_;                // waiting for a connection, in order
  std::vector<dohExchange*> live_;                   // every exchange not yet finished
  std::unordered_map<uint64_t, dohExchange*> byId_;  // those with a context
  std::unordered_map<std::string, size_t> dialing_;  // dials and handshakes per key
  std::unordered_map<std::string, bool> knownH1_;    // the last handshake's verdict per key
  std::unordered_map<uint64_t, std::thread> dialThreads_;
  uint64_t nextDial_ = 1;
  std::string lastUrl_;
  std::shared_ptr<const Target> lastTarget_;
  std::vector<uint8_t> rbuf_;  // TLS records from the socket
  std::vector<uint8_t> pbuf_;  // plaintext from TLS
  std::vector<platform::SocketPoller::Item> items_;
  bool lifeEnded_ = false;
  std::optional<Error> lifeWhy_;

  std::thread driver_;
  std::mutex closeMu_;
  bool closed_ = false;
};

dohClient::dohClient(std::vector<std::string> addrs)
    : addrs_(std::move(addrs)),
      sh_(std::make_shared<Shared>()),
      rbuf_(kReadBuffer),
      pbuf_(kReadBuffer) {
  auto poller = platform::newSocketPoller();
  if (!poller) {
    setupErr_ = poller.error();
  } else {
    sh_->poller = std::move(*poller);
  }
  tls_ = SSL_CTX_new(TLS_client_method());
  if (tls_ == nullptr) {
    if (!setupErr_) setupErr_ = Error("tls: " + tlsErrors());
  } else {
    SSL_CTX_set_min_proto_version(tls_, TLS1_2_VERSION);
    // The system's trust store: its roots where the system keeps them in a
    // store of its own, otherwise OpenSSL's default locations.
    auto roots = platform::systemRootCertificates();
    size_t added = 0;
    if (roots) {
      X509_STORE* store = SSL_CTX_get_cert_store(tls_);
      for (const auto& der : *roots) {
        const unsigned char* p = der.data();
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        if (cert == nullptr) continue;
        if (X509_STORE_add_cert(store, cert) == 1) ++added;
        X509_free(cert);
      }
      ERR_clear_error();  // a duplicate certificate is not a failure
    }
    if (added == 0) SSL_CTX_set_default_verify_paths(tls_);
    SSL_CTX_set_verify(tls_, SSL_VERIFY_PEER, nullptr);
    static const unsigned char alpn[] = "\x02h2\x08http/1.1";
    SSL_CTX_set_alpn_protos(tls_, alpn, sizeof alpn - 1);
  }
  if (nghttp2_session_callbacks_new(&h2cb_) == 0) {
    nghttp2_session_callbacks_set_on_header_callback(h2cb_, &dohClient::onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(h2cb_, &dohClient::onFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(h2cb_, &dohClient::onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(h2cb_, &dohClient::onStreamClose);
  } else if (!setupErr_) {
    setupErr_ = Error("nghttp2: out of memory");
  }
  if (!setupErr_) driver_ = std::thread([this] { run(); });
}

void dohClient::start(std::unique_ptr<dohExchange> x, const Context* ctx) {
  x->deadline = Clock::now() + dohExchangeLimit;
  if (ctx != nullptr) {
    if (auto d = ctx->deadline(); d && *d < x->deadline) x->deadline = *d;
    x->id = nextId_.fetch_add(1);
    x->ctx = *ctx;
    std::shared_ptr<Shared> sh = sh_;
    const uint64_t id = x->id;
    x->token = ctx->done().subscribe([sh, id] {
      bool wake = false;
      {
        std::lock_guard<std::mutex> lock(sh->mu);
        if (sh->closing) return;
        sh->cancels.push_back(id);
        wake = sh->needWake();
      }
      if (wake) sh->poller->wake();
    });
  }
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(sh_->mu);
    if (!sh_->closing && !setupErr_) {
      sh_->adds.push_back(x.release());
      wake = sh_->needWake();
    }
  }
  if (!x) {  // handed over
    if (wake) sh_->poller->wake();
    return;
  }
  if (x->ctx) x->ctx->done().unsubscribe(x->token);
  dohResult r;
  r.err = errorf("Post %q: %w", x->url,
                 setupErr_ ? *setupErr_ : Error("DoH client closed", ErrorKind::Closed));
  x->complete(std::move(r));
}

void dohClient::endLife(const Error& why) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(sh_->mu);
    if (sh_->closing) return;
    sh_->endLife = why;
    wake = sh_->needWake();
  }
  if (wake) sh_->poller->wake();
}

void dohClient::close() {
  std::lock_guard<std::mutex> closeLock(closeMu_);
  if (closed_) return;
  closed_ = true;
  {
    std::lock_guard<std::mutex> lock(sh_->mu);
    sh_->closing = true;
  }
  sh_->stop.raise();
  if (driver_.joinable()) {
    sh_->poller->wake();
    driver_.join();
  }
  if (h2cb_ != nullptr) nghttp2_session_callbacks_del(h2cb_);
  h2cb_ = nullptr;
  if (tls_ != nullptr) SSL_CTX_free(tls_);
  tls_ = nullptr;
}

void dohClient::run() {
  std::vector<dohExchange*> adds;
  std::vector<uint64_t> cancels;
  std::vector<DialResult> dials;
  for (;;) {
    bool closing = false;
    std::optional<Error> endLife;
    {
      std::lock_guard<std::mutex> lock(sh_->mu);
      adds.swap(sh_->adds);
      cancels.swap(sh_->cancels);
      dials.swap(sh_->dials);
      endLife.swap(sh_->endLife);
      closing = sh_->closing;
      sh_->woken = false;
    }
    if (closing) {
      const Error why("DoH client closed", ErrorKind::Closed);
      for (dohExchange* x : adds) {
        live_.push_back(x);
        if (x->id != 0) byId_.emplace(x->id, x);
      }
      for (auto& c : conns_) c->dead = true;  // nothing more is sent on them
      while (!live_.empty()) finish(live_.back(), why);
      // The dials end at once: stop is raised.
      for (auto& [id, t] : dialThreads_) t.join();
      dialThreads_.clear();
      std::lock_guard<std::mutex> lock(sh_->mu);
      for (auto* list : {&dials, &sh_->dials}) {
        for (auto& d : *list) {
          if (d.sock) platform::closeSocket(*d.sock);
        }
        list->clear();
      }
      conns_.clear();
      return;
    }
    for (auto& d : dials) onDial(std::move(d));
    dials.clear();
    for (dohExchange* x : adds) admit(x);
    adds.clear();
    for (uint64_t id : cancels) {
      auto it = byId_.find(id);
      if (it == byId_.end()) continue;
      dohExchange* x = it->second;
      finish(x, x->ctx->err().value_or(Error("context canceled", ErrorKind::Cancelled)));
    }
    cancels.clear();
    if (endLife) {
      lifeEnded_ = true;
      lifeWhy_ = endLife;
      std::vector<dohExchange*> ending;
      for (dohExchange* x : live_) {
        if (x->underLife) ending.push_back(x);
      }
      for (dohExchange* x : ending) finish(x, *endLife);
    }

    dispatch();
    for (size_t i = 0; i < conns_.size(); ++i) service(*conns_[i]);
    expire(Clock::now());
    dispatch();  // exchanges sent back by a closed connection, new connections
    trimIdle();
    for (auto& c : conns_) {
      if (!c->dead) flush(*c);
    }
    std::erase_if(conns_, [](const std::unique_ptr<Conn>& c) { return c->dead; });

    items_.clear();
    for (auto& c : conns_) {
      platform::SocketPoller::Item it;
      it.socket = c->sock;
      it.read = !c->eof;
      it.write = c->wireOff < c->wire.size();
      items_.push_back(it);
    }
    TimePoint next = nextDeadline();
    {
      std::lock_guard<std::mutex> lock(sh_->mu);
      if (!sh_->adds.empty() || !sh_->cancels.empty() || !sh_->dials.empty() || sh_->endLife ||
          sh_->closing) {
        continue;
      }
      sh_->sleeping = true;
    }
    Duration limit = next - Clock::now();
    if (limit < Duration::zero()) limit = Duration::zero();
    auto waited = sh_->poller->wait(items_, limit);
    {
      std::lock_guard<std::mutex> lock(sh_->mu);
      sh_->sleeping = false;
    }
    if (!waited) {
      for (auto& c : conns_) kill(*c, waited.error());
      continue;
    }
    for (size_t i = 0; i < conns_.size(); ++i) conns_[i]->readable = items_[i].readable;
  }
}

std::shared_ptr<const Target> dohClient::targetFor(const std::string& url, Error* err) {
  if (lastTarget_ && url == lastUrl_) return lastTarget_;
  auto t = targetOf(url);
  if (!t) {
    *err = t.error();
    return nullptr;
  }
  lastUrl_ = url;
  lastTarget_ = std::make_shared<const Target>(std::move(*t));
  return lastTarget_;
}

void dohClient::admit(dohExchange* x) {
  live_.push_back(x);
  if (x->id != 0) byId_.emplace(x->id, x);
  if (x->ctx) {
    if (auto why = x->ctx->err()) {
      finish(x, *why);
      return;
    }
  }
  if (x->underLife && lifeEnded_) {
    finish(x, *lifeWhy_);
    return;
  }
  if (addrs_.empty()) {  // never the URL's own host
    finish(x, Error("no DoH server address to dial"));
    return;
  }
  Error bad("");
  x->target = targetFor(x->url, &bad);
  if (!x->target) {
    finish(x, bad);
    return;
  }
  pending_.push_back(x);
}

void dohClient::dispatch() {
  if (pending_.empty()) return;
  size_t keep = 0;
  for (size_t i = 0; i < pending_.size(); ++i) {
    dohExchange* x = pending_[i];
    Conn* h2 = nullptr;
    Conn* h1 = nullptr;
    for (auto& c : conns_) {
      if (c->dead || c->key != x->target->authority) continue;
      if (c->kind == Conn::Kind::H2 && !c->goaway) {
        h2 = c.get();
        break;
      }
      if (c->kind == Conn::Kind::H1 && c->busy == nullptr && h1 == nullptr) h1 = c.get();
    }
    if (h2 != nullptr && submitH2(*h2, x)) continue;
    // An exchange that waits for a connection being made for it keeps to
    // it: no connection is made for nothing.
    if (h1 != nullptr && x->dialId == 0) {
      startH1(*h1, x);
      continue;
    }
    pending_[keep++] = x;
  }
  pending_.resize(keep);
  // New connections for those still waiting: one at a time while the server
  // may speak HTTP/2, one per exchange once it is known to speak HTTP/1.1.
  for (dohExchange* x : pending_) {
    if (x->dialId != 0) continue;
    const std::string& key = x->target->authority;
    if (knownH1_[key] || dialing_[key] == 0) startDial(x);
  }
}

void dohClient::startDial(dohExchange* x) {
  const uint64_t dialId = nextDial_++;
  x->dialId = dialId;
  std::shared_ptr<const Target> t = x->target;
  ++dialing_[t->authority];
  std::shared_ptr<Shared> sh = sh_;
  dialThreads_.emplace(dialId, std::thread([this, sh, dialId, t] {
                         DialResult d;
                         d.dialId = dialId;
                         d.key = t->authority;
                         d.target = t;
                         d.sock = dialDoH(addrs_, cursor_, sh->stop);
                         bool wake = false;
                         {
                           std::lock_guard<std::mutex> lock(sh->mu);
                           sh->dials.push_back(std::move(d));
                           wake = sh->needWake();
                         }
                         if (wake) sh->poller->wake();
                       }));
}

void dohClient::onDial(DialResult d) {
  if (auto it = dialThreads_.find(d.dialId); it != dialThreads_.end()) {
    it->second.join();
    dialThreads_.erase(it);
  }
  if (!d.sock) {
    --dialing_[d.key];
    failDial(d.key, d.dialId, d.sock.error());
    return;
  }
  auto c = std::make_unique<Conn>();
  c->client = this;
  c->dialId = d.dialId;
  c->key = d.key;
  c->target = d.target;
  c->sock = *d.sock;
  c->handshakeDeadline = Clock::now() + dohHandshakeLimit;
  c->ssl = SSL_new(tls_);
  bool ok = c->ssl != nullptr;
  if (ok) {
    // TLS works on memory; the socket's transfers are ours (see pull, push).
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    if (in == nullptr || out == nullptr) {
      BIO_free(in);
      BIO_free(out);
      ok = false;
    } else {
      SSL_set_bio(c->ssl, in, out);
    }
  }
  if (ok) {
    SSL_set_connect_state(c->ssl);
    auto ip = parseAddr(c->target->host);
    if (ip) {
      ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c->ssl), c->target->host.c_str()) == 1;
    } else {
      ok = SSL_set_tlsext_host_name(c->ssl, c->target->host.c_str()) == 1 &&
           SSL_set1_host(c->ssl, c->target->host.c_str()) == 1;
    }
  }
  if (!ok) {
    --dialing_[d.key];
    failDial(d.key, d.dialId, Error("tls: " + tlsErrors()));
    return;  // c closes the socket
  }
  conns_.push_back(std::move(c));
  handshake(*conns_.back());  // the first flight
}

// A connection could not be made: the exchange it was made for fails, and so
// do those that waited for it to learn whether HTTP/2 is spoken.
void dohClient::failDial(const std::string& key, uint64_t dialId, const Error& why) {
  std::vector<dohExchange*> failing;
  for (dohExchange* x : pending_) {
    if (x->dialId == dialId || (x->dialId == 0 && x->target->authority == key)) {
      failing.push_back(x);
    }
  }
  for (dohExchange* x : failing) finish(x, why);
}

// Takes what the socket has into TLS's input; false (with c ended) on an
// error. The end of the stream is noted in c.eof.
bool dohClient::pull(Conn& c) {
  for (int i = 0; i < 16; ++i) {
    auto n = platform::recvSome(c.sock, rbuf_.data(), rbuf_.size());
    if (!n) {
      if (n.error().is(ErrorKind::Eof)) {
        c.eof = true;
        return true;
      }
      kill(c, n.error());
      return false;
    }
    if (*n == 0) return true;
    BIO_write(SSL_get_rbio(c.ssl), rbuf_.data(), static_cast<int>(*n));
    if (*n < rbuf_.size()) return true;  // drained: the next wait tells of more
  }
  return true;
}

// Sends TLS's output, as much as the socket takes now; false (with c ended)
// on an error.
bool dohClient::push(Conn& c) {
  BIO* w = SSL_get_wbio(c.ssl);
  if (size_t n = BIO_ctrl_pending(w); n > 0) {
    const size_t old = c.wire.size();
    c.wire.resize(old + n);
    int got = BIO_read(w, c.wire.data() + old, static_cast<int>(n));
    c.wire.resize(old + static_cast<size_t>(std::max(got, 0)));
  }
  while (c.wireOff < c.wire.size()) {
    auto n = platform::sendSome(c.sock, c.wire.data() + c.wireOff, c.wire.size() - c.wireOff);
    if (!n) {
      kill(c, n.error());
      return false;
    }
    if (*n == 0) return true;  // no room: the wait asks for it
    c.wireOff += *n;
  }
  c.wire.clear();
  c.wireOff = 0;
  return true;
}

void dohClient::handshake(Conn& c) {
  ERR_clear_error();
  int rc = SSL_do_handshake(c.ssl);
  if (rc != 1) {
    int e = SSL_get_error(c.ssl, rc);
    if (e == SSL_ERROR_WANT_READ && !c.eof) {
      push(c);
      return;
    }
    std::string why;
    long v = SSL_get_verify_result(c.ssl);
    if (v != X509_V_OK) {
      ERR_clear_error();
      why = format("tls: failed to verify certificate: %s", X509_verify_cert_error_string(v));
    } else if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_ZERO_RETURN || ERR_peek_error() == 0) {
      ERR_clear_error();
      why = "tls: connection closed during the handshake";
    } else {
      why = "tls: " + tlsErrors();
    }
    push(c);  // an alert, when there is one
    kill(c, Error(why));
    return;
  }
  --dialing_[c.key];
  const unsigned char* proto = nullptr;
  unsigned int plen = 0;
  SSL_get0_alpn_selected(c.ssl, &proto, &plen);
  c.idleSince = Clock::now();
  if (plen == 2 && std::memcmp(proto, "h2", 2) == 0) {
    knownH1_[c.key] = false;
    c.kind = Conn::Kind::H2;
    int r = nghttp2_session_client_new(&c.h2, h2cb_, &c);
    if (r != 0) {
      kill(c, Error(format("http2: %s", nghttp2_strerror(r))));
      return;
    }
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
    nghttp2_submit_settings(c.h2, NGHTTP2_FLAG_NONE, iv, 1);
    nghttp2_session_set_local_window_size(c.h2, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  } else {
    knownH1_[c.key] = true;
    c.kind = Conn::Kind::H1;
    for (size_t i = 0; i < pending_.size(); ++i) {
      if (pending_[i]->dialId == c.dialId) {
        dohExchange* x = pending_[i];
        pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
        x->dialId = 0;
        startH1(c, x);
        break;
      }
    }
  }
  push(c);
}

void dohClient::service(Conn& c) {
  if (c.dead || !c.readable) return;
  c.readable = false;
  if (!pull(c)) return;
  if (c.kind == Conn::Kind::Handshake) {
    handshake(c);
  } else if (c.kind == Conn::Kind::H2) {
    readH2(c);
  } else {
    readH1(c);
  }
}

// Reads the plaintext that TLS has into buf; > 0 bytes, 0 when it needs more
// from the socket, < 0 when the connection is ended (c killed).
int dohClient::readTLS(Conn& c, uint8_t* buf, size_t n) {
  ERR_clear_error();
  int got = SSL_read(c.ssl, buf, static_cast<int>(n));
  if (got > 0) return got;
  int e = SSL_get_error(c.ssl, got);
  if (e == SSL_ERROR_WANT_READ) return 0;
  if (e == SSL_ERROR_ZERO_RETURN) {  // the server's close_notify: the end of the stream
    c.eof = true;
    return 0;
  }
  kill(c, Error("tls: " + tlsErrors()));
  return -1;
}

void dohClient::readH2(Conn& c) {
  for (;;) {
    int n = readTLS(c, pbuf_.data(), pbuf_.size());
    if (n < 0) return;
    if (n == 0) break;
    ssize_t used = nghttp2_session_mem_recv(c.h2, pbuf_.data(), static_cast<size_t>(n));
    if (used < 0) {
      kill(c, Error(format("http2: %s", nghttp2_strerror(static_cast<int>(used)))));
      return;
    }
  }
  if (c.eof) {
    kill(c, Error("unexpected EOF", ErrorKind::Eof));
  } else if (nghttp2_session_want_read(c.h2) == 0 && nghttp2_session_want_write(c.h2) == 0) {
    kill(c, Error("http2: connection closed by the server", ErrorKind::Eof));
  }
}

void dohClient::readH1(Conn& c) {
  for (;;) {
    int n = readTLS(c, pbuf_.data(), pbuf_.size());
    if (n < 0) return;
    if (n == 0) break;
    if (c.busy == nullptr) {  // an idle connection says something: it is done
      kill(c, Error("unexpected data on an idle connection"));
      return;
    }
    if (!feedH1(c, pbuf_.data(), static_cast<size_t>(n))) return;
  }
  if (!c.eof) return;
  dohExchange* x = c.busy;
  if (x != nullptr && x->headersDone && c.h1.framing == H1Reader::Framing::UntilClose &&
      c.h1.stage == H1Reader::Stage::Body) {  // the end of the stream ends the body
    h1Done(c, false);
    return;
  }
  kill(c, Error("unexpected EOF", ErrorKind::Eof));
}

namespace {

// Case-insensitive comparison of a header name.
bool nameIs(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Reads the head of an HTTP/1.1 response into r; an error for a malformed one.
Result<void> parseHead(H1Reader& r) {
  std::string_view h = r.head;
  size_t eol = h.find("\r\n");
  std::string_view status = h.substr(0, eol);
  if (status.size() < 12 || status.substr(0, 7) != "HTTP/1." || status[8] != ' ' ||
      !std::isdigit(static_cast<unsigned char>(status[9])) ||
      !std::isdigit(static_cast<unsigned char>(status[10])) ||
      !std::isdigit(static_cast<unsigned char>(status[11])) ||
      (status.size() > 12 && status[12] != ' ')) {
    return Error(format("malformed HTTP response %q", std::string(status.substr(0, 64))));
  }
  r.status = (status[9] - '0') * 100 + (status[10] - '0') * 10 + (status[11] - '0');
  const bool http10 = status[7] == '0';
  r.keepAlive = !http10;
  bool haveLength = false, chunked = false, otherCoding = false;
  uint64_t length = 0;
  size_t p = eol + 2;
  while (p < h.size()) {
    size_t e = h.find("\r\n", p);
    if (e == std::string_view::npos) e = h.size();
    std::string_view line = h.substr(p, e - p);
    p = e + 2;
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Error("malformed HTTP response header");
    std::string_view name = line.substr(0, colon);
    std::string_view value = trim(line.substr(colon + 1));
    if (nameIs(name, "Content-Length")) {
      uint64_t v = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      if (ec != std::errc() || end != value.data() + value.size() || value.empty() ||
          (haveLength && v != length)) {
        return Error("malformed HTTP Content-Length");
      }
      haveLength = true;
      length = v;
    } else if (nameIs(name, "Transfer-Encoding")) {
      // Chunked only as the last coding; anything else runs until the end.
      std::string_view last = value;
      if (size_t comma = value.rfind(','); comma != std::string_view::npos) {
        last = trim(value.substr(comma + 1));
        otherCoding = true;
      }
      if (nameIs(last, "chunked")) {
        chunked = true;
      } else {
        otherCoding = true;
      }
    } else if (nameIs(name, "Connection")) {
      if (nameIs(value, "close")) r.keepAlive = false;
      if (nameIs(value, "keep-alive") && http10) r.keepAlive = true;
    }
  }
  if (r.status == 204 || r.status == 304) {
    r.framing = H1Reader::Framing::Length;
    r.left = 0;
  } else if (chunked) {
    r.framing = H1Reader::Framing::Chunked;
    if (otherCoding) r.keepAlive = false;
  } else if (otherCoding) {
    r.framing = H1Reader::Framing::UntilClose;
    r.keepAlive = false;
  } else if (haveLength) {
    r.framing = H1Reader::Framing::Length;
    r.left = length;
  } else {
    r.framing = H1Reader::Framing::UntilClose;
    r.keepAlive = false;
  }
  return success();
}

}  // namespace

// Feeds response bytes to the HTTP/1.1 exchange on c; false when the exchange
// or the connection ended.
bool dohClient::feedH1(Conn& c, const uint8_t* p, size_t n) {
  H1Reader& r = c.h1;
  dohExchange* x = c.busy;
  x->anyResponse = true;
  while (n > 0) {
    switch (r.stage) {
      case H1Reader::Stage::Head: {
        // Up to the blank line; the head may arrive in pieces.
        size_t before = r.head.size();
        r.head.append(reinterpret_cast<const char*>(p), n);
        size_t end = r.head.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
        if (end == std::string::npos) {
          if (r.head.size() > kMaxResponseHead) {
            kill(c, Error("HTTP response head too long"));
            return false;
          }
          return true;
        }
        size_t used = end + 4 - before;
        r.head.resize(end + 4);
        p += used;
        n -= used;
        if (auto ok = parseHead(r); !ok) {
          kill(c, ok.error());
          return false;
        }
        r.head.clear();
        if (r.status >= 100 && r.status < 200) {  // informational: the real one follows
          r.reset();
          continue;
        }
        x->status = r.status;
        x->headersDone = true;
        if (r.framing == H1Reader::Framing::Chunked) {
          r.stage = H1Reader::Stage::ChunkSize;
        } else if (r.framing == H1Reader::Framing::Length && r.left == 0) {
          r.stage = H1Reader::Stage::Done;
        } else {
          r.stage = H1Reader::Stage::Body;
        }
        break;
      }
      case H1Reader::Stage::Body:
      case H1Reader::Stage::ChunkData: {
        size_t take = n;
        if (r.framing != H1Reader::Framing::UntilClose) {
          take = static_cast<size_t>(std::min<uint64_t>(n, r.left));
        }
        bool all = x->takeBody(p, take);
        p += take;
        n -= take;
        if (!all) {  // the limit: the rest is not read, the connection not reused
          h1Done(c, false);
          return false;
        }
        if (r.framing != H1Reader::Framing::UntilClose) {
          r.left -= take;
          if (r.left == 0) {
            r.stage = r.stage == H1Reader::Stage::Body ? H1Reader::Stage::Done
                                                       : H1Reader::Stage::ChunkDataEnd;
          }
        }
        break;
      }
      case H1Reader::Stage::ChunkSize:
      case H1Reader::Stage::ChunkDataEnd:
      case H1Reader::Stage::Trailer: {
        // One line.
        const uint8_t* nl = static_cast<const uint8_t*>(std::memchr(p, '\n', n));
        size_t take = nl == nullptr ? n : static_cast<size_t>(nl - p) + 1;
        r.head.append(reinterpret_cast<const char*>(p), take);
        p += take;
        n -= take;
        if (r.head.size() > 4096) {
          kill(c, Error("malformed HTTP chunk"));
          return false;
        }
        if (nl == nullptr) return true;
        std::string_view line = trim(r.head);
        if (r.stage == H1Reader::Stage::ChunkDataEnd) {
          if (!line.empty()) {
            kill(c, Error("malformed HTTP chunk"));
            return false;
          }
          r.stage = H1Reader::Stage::ChunkSize;
        } else if (r.stage == H1Reader::Stage::ChunkSize) {
          line = line.substr(0, line.find(';'));
          line = trim(line);
          uint64_t size = 0;
          auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
          if (line.empty() || ec != std::errc() || end != line.data() + line.size()) {
            kill(c, Error("malformed HTTP chunk"));
            return false;
          }
          r.left = size;
          r.stage = size == 0 ? H1Reader::Stage::Trailer : H1Reader::Stage::ChunkData;
        } else if (line.empty()) {  // the end of the trailer
          r.stage = H1Reader::Stage::Done;
        }
        r.head.clear();
        break;
      }
      case H1Reader::Stage::Done:
        // More than the response: the connection cannot be trusted further.
        h1Done(c, false);
        return false;
    }
    if (r.stage == H1Reader::Stage::Done && n == 0) break;
  }
  if (r.stage == H1Reader::Stage::Done) {
    h1Done(c, r.keepAlive);
    return false;
  }
  return true;
}

// The exchange on c has its whole response (or all of it that is read).
void dohClient::h1Done(Conn& c, bool reusable) {
  dohExchange* x = c.busy;
  c.busy = nullptr;
  --c.attached;
  x->conn = nullptr;
  if (reusable) {
    c.h1.reset();
    c.idleSince = Clock::now();
  } else {
    c.dead = true;
  }
  finish(x, std::nullopt);
}

// False when the connection has no stream left for it.
bool dohClient::submitH2(Conn& c, dohExchange* x) {
  const Target& t = *x->target;
  const std::string length = std::to_string(x->body.size());
  auto nv = [](const char* name, const std::string& value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name)),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())),
                      std::strlen(name), value.size(), NGHTTP2_NV_FLAG_NO_COPY_NAME};
  };
  static const std::string post = "POST", https = "https", type = kContentType;
  const nghttp2_nv headers[] = {
      nv(":method", post),          nv(":scheme", https),     nv(":authority", t.authority),
      nv(":path", t.path),          nv("content-type", type), nv("accept", type),
      nv("content-length", length),
  };
  nghttp2_data_provider body{};
  body.read_callback = &dohClient::onReadBody;
  x->sent = 0;
  x->pendingStatus = 0;
  int32_t id = nghttp2_submit_request(c.h2, nullptr, headers, std::size(headers), &body, x);
  if (id < 0) {  // stream identifiers used up: new exchanges go to a new connection
    c.goaway = true;
    return false;
  }
  x->conn = &c;
  x->stream = id;
  ++c.attached;
  return true;
}

void dohClient::startH1(Conn& c, dohExchange* x) {
  const Target& t = *x->target;
  c.out += "POST ";
  c.out += t.path;
  c.out += " HTTP/1.1\r\nHost: ";
  c.out += t.authority;
  c.out += "\r\nContent-Type: application/dns-message\r\nAccept: application/dns-message\r\n";
  c.out += "Content-Length: ";
  c.out += std::to_string(x->body.size());
  c.out += "\r\n\r\n";
  c.out.append(reinterpret_cast<const char*>(x->body.data()), x->body.size());
  c.h1.reset();
  c.busy = x;
  ++c.attached;
  x->conn = &c;
}

void dohClient::flush(Conn& c) {
  if (c.kind == Conn::Kind::Handshake) return;
  // The requests and frames waiting go out as one TLS write.
  if (c.kind == Conn::Kind::H2) {
    while (c.out.size() < kMaxOutput && c.wire.size() - c.wireOff < kMaxOutput) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(c.h2, &data);
      if (n < 0) {
        kill(c, Error(format("http2: %s", nghttp2_strerror(static_cast<int>(n)))));
        return;
      }
      if (n == 0) break;
      c.out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
  }
  if (!c.out.empty()) {
    ERR_clear_error();
    int n = SSL_write(c.ssl, c.out.data(), static_cast<int>(c.out.size()));
    if (n <= 0) {
      kill(c, Error("tls: " + tlsErrors()));
      return;
    }
    c.out.clear();
  }
  push(c);
}

// Ends the connection; its exchanges are sent again on another (once, when
// nothing of their response came) or fail with why.
void dohClient::kill(Conn& c, const Error& why) {
  if (c.dead) return;
  c.dead = true;
  if (c.kind == Conn::Kind::Handshake) {
    --dialing_[c.key];
    failDial(c.key, c.dialId, why);
    return;
  }
  std::vector<dohExchange*> on;
  for (dohExchange* x : live_) {
    if (x->conn == &c) on.push_back(x);
  }
  for (dohExchange* x : on) {
    x->conn = nullptr;
    x->stream = -1;
    if (!x->anyResponse && !x->headersDone && x->attempts + 1 < kMaxAttempts) {
      requeue(x);
    } else {
      finish(x, why);
    }
  }
  c.busy = nullptr;
  c.attached = 0;
}

void dohClient::requeue(dohExchange* x) {
  ++x->attempts;
  x->dialId = 0;
  x->conn = nullptr;
  x->stream = -1;
  x->status = x->pendingStatus = 0;
  x->headersDone = x->anyResponse = false;
  x->received = 0;
  x->resp.clear();
  pending_.push_back(x);
}

void dohClient::expire(TimePoint now) {
  std::vector<dohExchange*> late;
  for (dohExchange* x : live_) {
    if (now >= x->deadline) late.push_back(x);
  }
  for (dohExchange* x : late) {
    Error why = x->ctx && x->ctx->err()
                    ? *x->ctx->err()
                    : Error("context deadline exceeded", ErrorKind::DeadlineExceeded);
    finish(x, why);
  }
  for (auto& c : conns_) {
    if (c->dead) continue;
    if (c->kind == Conn::Kind::Handshake) {
      if (now >= c->handshakeDeadline) {
        kill(*c, Error("tls: handshake timeout", ErrorKind::Timeout));
      }
      continue;
    }
    if (c->attached == 0 &&
        (c->goaway || now - c->idleSince >= std::chrono::seconds(dohIdleSeconds))) {
      c->dead = true;
    }
  }
}

// Keeps at most dohIdleConnections idle HTTP/1.1 connections per server.
void dohClient::trimIdle() {
  std::unordered_map<std::string, long> idle;
  for (auto& c : conns_) {
    if (c->dead || c->kind != Conn::Kind::H1 || c->busy != nullptr) continue;
    if (++idle[c->key] > dohIdleConnections) c->dead = true;
  }
}

TimePoint dohClient::nextDeadline() const {
  TimePoint next = Clock::now() + std::chrono::seconds(dohIdleSeconds);
  for (dohExchange* x : live_) next = std::min(next, x->deadline);
  for (auto& c : conns_) {
    if (c->kind == Conn::Kind::Handshake) {
      next = std::min(next, c->handshakeDeadline);
    } else if (c->attached == 0) {
      next = std::min(next, c->idleSince + std::chrono::seconds(dohIdleSeconds));
    }
  }
  return next;
}

// Ends x with its outcome: why when the exchange failed (a failure after a
// 200 response's head is a read error beside the body).
void dohClient::finish(dohExchange* x, std::optional<Error> why) {
  if (Conn* c = x->conn) {
    x->conn = nullptr;
    if (c->kind == Conn::Kind::H2) {
      if (x->stream > 0 && !c->dead) {
        nghttp2_session_set_stream_user_data(c->h2, x->stream, nullptr);
        nghttp2_submit_rst_stream(c->h2, NGHTTP2_FLAG_NONE, x->stream, NGHTTP2_CANCEL);
      }
      --c->attached;
      if (c->attached == 0) c->idleSince = Clock::now();
    } else if (c->busy == x) {  // ended before its response: the connection goes too
      c->busy = nullptr;
      --c->attached;
      c->dead = true;
    }
  }
  if (auto it = std::find(pending_.begin(), pending_.end(), x); it != pending_.end()) {
    pending_.erase(it);
  }
  if (auto it = std::find(live_.begin(), live_.end(), x); it != live_.end()) {
    *it = live_.back();
    live_.pop_back();
  }
  if (x->id != 0) byId_.erase(x->id);
  if (x->ctx) x->ctx->done().unsubscribe(x->token);

  dohResult r;
  std::optional<Error> err;
  if (why) err = errorf("Post %q: %w", x->url, *why);
  if (!x->headersDone) {
    r.err = err ? *err : Error(format("Post %q: no response", x->url));
  } else {
    r.status = x->status;
    if (x->status == 200) {
      r.body = std::move(x->resp);
      r.err = err;
    }
  }
  x->complete(std::move(r));
  delete x;
}

// ---- nghttp2 callbacks ----

int dohClient::onHeader(nghttp2_session* s, const nghttp2_frame* f, const uint8_t* name,
                        size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void*) {
  if (f->hd.type != NGHTTP2_HEADERS) return 0;
  auto* x = static_cast<dohExchange*>(nghttp2_session_get_stream_user_data(s, f->hd.stream_id));
  if (x == nullptr || x->headersDone) return 0;
  if (namelen == 7 && std::memcmp(name, ":status", 7) == 0) {
    int st = 0;
    if (valuelen == 3) {
      auto [end, ec] = std::from_chars(reinterpret_cast<const char*>(value),
                                       reinterpret_cast<const char*>(value) + 3, st);
      if (ec != std::errc()) st = 0;
    }
    x->pendingStatus = st;
    x->anyResponse = true;
  }
  return 0;
}

int dohClient::onFrameRecv(nghttp2_session* s, const nghttp2_frame* f, void* ud) {
  auto* c = static_cast<Conn*>(ud);
  if (f->hd.type == NGHTTP2_GOAWAY) {
    c->goaway = true;  // new exchanges go to a new connection
    return 0;
  }
  if (f->hd.type != NGHTTP2_HEADERS) return 0;
  auto* x = static_cast<dohExchange*>(nghttp2_session_get_stream_user_data(s, f->hd.stream_id));
  if (x == nullptr || x->headersDone) return 0;
  if (x->pendingStatus >= 200) {
    x->status = x->pendingStatus;
    x->headersDone = true;
  }
  return 0;
}

int dohClient::onData(nghttp2_session* s, uint8_t, int32_t stream, const uint8_t* data, size_t len,
                      void* ud) {
  auto* x = static_cast<dohExchange*>(nghttp2_session_get_stream_user_data(s, stream));
  if (x == nullptr) return 0;
  x->anyResponse = true;
  if (!x->headersDone) return 0;
  // At the limit the rest of the stream is not read: finish resets it.
  if (!x->takeBody(data, len)) static_cast<Conn*>(ud)->client->finish(x, std::nullopt);
  return 0;
}

int dohClient::onStreamClose(nghttp2_session* s, int32_t stream, uint32_t code, void* ud) {
  auto* x = static_cast<dohExchange*>(nghttp2_session_get_stream_user_data(s, stream));
  if (x == nullptr) return 0;
  auto* c = static_cast<Conn*>(ud);
  nghttp2_session_set_stream_user_data(s, stream, nullptr);
  x->stream = -1;  // closed: nothing to reset
  if (code == NGHTTP2_NO_ERROR && x->headersDone) {
    c->client->finish(x, std::nullopt);
  } else if (code == NGHTTP2_REFUSED_STREAM && !x->headersDone && x->attempts + 1 < kMaxAttempts) {
    // Not taken by the server (a GOAWAY before it, or a refusal): again,
    // on a connection that takes it.
    x->conn = nullptr;
    if (--c->attached == 0) c->idleSince = Clock::now();
    c->client->requeue(x);
  } else {
    c->client->finish(x, Error(format("stream error: %s", nghttp2_http2_strerror(code))));
  }
  return 0;
}

ssize_t dohClient::onReadBody(nghttp2_session* s, int32_t stream, uint8_t* buf, size_t len,
                              uint32_t* flags, nghttp2_data_source*, void*) {
  auto* x = static_cast<dohExchange*>(nghttp2_session_get_stream_user_data(s, stream));
  if (x == nullptr) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  size_t n = std::min(len, x->body.size() - x->sent);
  std::memcpy(buf, x->body.data() + x->sent, n);
  x->sent += n;
  if (x->sent == x->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// ---- the forwarder ----

// One forwarded query: where its reply goes and the ID the client gave it.
class dohAnswer final : public dohExchange {
 public:
  dohAnswer(dohForwarderImpl* f, uint16_t port, IPv4Bytes client, uint8_t id0, uint8_t id1)
      : fwd_(f), port_(port), client_(client), id0_(id0), id1_(id1) {}

  void complete(dohResult r) override {
    std::vector<uint8_t> q = std::move(body);  // the query as it arrived, ID included
    q[0] = id0_;
    q[1] = id1_;
    bool tokenBack = fwd_->reply(port_, q, client_, std::move(r));
    fwd_->endAnswer(tokenBack);
  }

 private:
  dohForwarderImpl* fwd_;
  uint16_t port_;
  IPv4Bytes client_;
  uint8_t id0_, id1_;
};

dohForwarderImpl::dohForwarderImpl(std::string u, std::vector<std::string> dohAddrs)
    : dohForwarderImpl(std::move(u), std::move(dohAddrs), withCancel(Context::background())) {}

dohForwarderImpl::dohForwarderImpl(std::string u, std::vector<std::string> dohAddrs,
                                   CancelableContext life)
    : client(std::make_unique<dohClient>(std::move(dohAddrs))),
      url(std::move(u)),
      ctx(std::move(life.ctx)),
      cancel(std::move(life.cancel)) {}

dohForwarderImpl::~dohForwarderImpl() { close(); }

void dohForwarderImpl::setURL(const std::string& u) {
  {
    std::unique_lock<std::shared_mutex> lock(urlMu);
    url = u;
  }
  refusedFlag.store(false);
}

bool dohForwarderImpl::refused() const { return refusedFlag.load(); }

std::string dohForwarderImpl::currentURL() {
  std::shared_lock<std::shared_mutex> lock(urlMu);
  return url;
}

void dohForwarderImpl::close() {
  if (closed.exchange(true)) return;
  {
    std::lock_guard<std::mutex> lock(sendMu);  // no reply is being written once this returns
    stopping.store(true);
  }
  cancel();
  // Every forwarded query in flight ends at once (and its task sends nothing).
  client->endLife(ctx.err().value_or(Error("context canceled", ErrorKind::Cancelled)));
  wg.wait();
  if (reader.joinable()) reader.join();
  if (session) session->end();
  if (adapter) adapter->close();
  client->close();
}

dohResult dohForwarderImpl::query(const Context& c, std::span<const uint8_t> msg) {
  auto [qctx, qcancel] = withTimeout(c, dohExchangeLimit);
  struct Outcome {
    Signal done;
    dohResult r;
  };
  auto out = std::make_shared<Outcome>();
  auto x = std::make_unique<funcExchange>([out](dohResult r) {
    out->r = std::move(r);
    out->done.raise();
  });
  const std::string u = currentURL();
  x->url = u;
  x->body.assign(msg.begin(), msg.end());
  client->start(std::move(x), &qctx);
  // The exchange is abandoned as soon as the context ends, even if the
  // client's thread is still busy.
  waitAny({out->done, qctx.done()});
  dohResult r;
  if (out->done.raised()) {
    r = std::move(out->r);
  } else {
    r.err = errorf("Post %q: %w", u,
                   qctx.err().value_or(Error("context canceled", ErrorKind::Cancelled)));
  }
  qcancel();
  return r;
}

void dohForwarderImpl::startReading() {
  wg.add(1);
  reader = std::thread([this] { readLoop(); });
}

void dohForwarderImpl::readLoop() {
  while (!stopping.load()) {
    auto pkt = session->receivePacket();
    if (!pkt) {
      if (pkt.error().is(ErrorKind::Empty)) {
        session->waitReadable(ctx, 250ms);
        continue;
      }
      if (!stopping.load()) logf("dns: reading stopped: %v", pkt.error());
      break;
    }
    DNSPacket p = parseDNSPacket(*pkt, dnsIP);
    std::vector<uint8_t> q;
    if (p.ok) q.assign(p.query.begin(), p.query.end());
    session->releaseReceivePacket(*pkt);
    if (!p.ok) continue;
    if (!sem.try_acquire()) continue;  // 32 answers in flight: shed, no reply
    wg.add(1);
    answer(p.port, std::move(q), p.client);
  }
  wg.done();
}

void dohForwarderImpl::endAnswer(bool tokenBack) {
  if (!tokenBack) sem.release();
  wg.done();
}

void dohForwarderImpl::answer(uint16_t port, std::vector<uint8_t> q, IPv4Bytes clientAddr) {
  if (q.size() < 12) {
    endAnswer(false);
    return;
  }
  auto x = std::make_unique<dohAnswer>(this, port, clientAddr, q[0], q[1]);
  x->url = currentURL();
  q[0] = 0;
  q[1] = 0;
  x->body = std::move(q);
  x->underLife = true;  // under the forwarder's own context
  client->start(std::move(x), nullptr);
}

bool dohForwarderImpl::reply(uint16_t port, const std::vector<uint8_t>& q, IPv4Bytes to,
                             dohResult r) {
  if (r.status == 403 || r.status == 410) {
    if (!refusedFlag.exchange(true)) {
      logf("DoH server refused this device's address (HTTP %d)", r.status);
    }
  }
  std::vector<uint8_t> msg;
  if (r.err || r.status != 200 || r.body.size() < 12) {
    msg = servfail(q);
    if (msg.empty()) return false;
  } else {
    msg = std::move(r.body);
    if (msg.size() > maxReplySize) {
      msg.resize(maxReplySize);
      msg[2] |= 0x02;  // TC
    }
  }
  msg[0] = q[0];
  msg[1] = q[1];

  std::lock_guard<std::mutex> lock(sendMu);
  if (stopping.load()) return false;
  uint16_t id = static_cast<uint16_t>(ipID.fetch_add(1) + 1);
  std::vector<uint8_t> pkt = buildUDPPacket(53, port, msg, id, dnsIP, to);
  auto room = session->allocateSendPacket(pkt.size());
  if (!room) return false;  // the ring is full: dropped
  std::memcpy(room->data(), pkt.data(), pkt.size());
  // The answer is given: its token goes back before the packet leaves, so a
  // client that sends its next query as soon as a reply arrives never finds
  // all 32 still taken.
  sem.release();
  session->sendPacket(*room);
  return true;
}

// ---- bring-up of DNS-only mode ----

namespace {

constexpr const char* kInvalidURL = "The DNS server address is invalid.";
constexpr const char* kRefused =
    "The DNS server refused this device. Refresh the list and try again.";
constexpr const char* kNotAnswering = "The DNS server isn't answering. Try another one.";
constexpr Duration kStubTry = std::chrono::seconds(4);

uint16_t randomID() {
  uint16_t id = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1) {
    id = static_cast<uint16_t>(Clock::now().time_since_epoch().count());
  }
  return id;
}

// Skips a (possibly compressed) name at p; the offset after it, or 0.
size_t skipName(std::span<const uint8_t> m, size_t p) {
  for (int labels = 0; labels < 128; ++labels) {
    if (p >= m.size()) return 0;
    uint8_t l = m[p];
    if (l == 0) return p + 1;
    if ((l & 0xC0) == 0xC0) return p + 2 <= m.size() ? p + 2 : 0;
    if ((l & 0xC0) != 0) return 0;
    p += size_t{l} + 1;
  }
  return 0;
}

}  // namespace

std::vector<uint8_t> dnsQueryA(std::string_view host, uint16_t id) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return {};
  std::vector<uint8_t> q = {
      static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  for (;;) {
    size_t dot = host.find('.', start);
    std::string_view label =
        host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
    if (label.empty() || label.size() > 63) return {};
    q.push_back(static_cast<uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

Result<std::vector<IPAddr>> parseAnswerA(std::span<const uint8_t> m, uint16_t id) {
  if (m.size() < 12) return Error("short DNS answer");
  if ((m[0] << 8 | m[1]) != id) return Error("DNS answer with another ID");
  if ((m[2] & 0x80) == 0) return Error("DNS message is not an answer");
  int rcode = m[3] & 0x0F;
  if (rcode == 3) return Error("no such host", ErrorKind::NotFound);
  if (rcode != 0) return Error(format("DNS server failure (RCODE %d)", rcode));
  size_t qd = size_t(m[4] << 8 | m[5]), an = size_t(m[6] << 8 | m[7]);
  size_t p = 12;
  for (size_t i = 0; i < qd; ++i) {
    p = skipName(m, p);
    if (p == 0 || p + 4 > m.size()) return Error("malformed DNS answer");
    p += 4;
  }
  std::vector<IPAddr> out;
  for (size_t i = 0; i < an; ++i) {
    p = skipName(m, p);
    if (p == 0 || p + 10 > m.size()) break;  // a cut answer keeps the records before
    uint16_t type = static_cast<uint16_t>(m[p] << 8 | m[p + 1]);
    uint16_t cls = static_cast<uint16_t>(m[p + 2] << 8 | m[p + 3]);
    size_t rdlen = size_t(m[p + 8] << 8 | m[p + 9]);
    p += 10;
    if (p + rdlen > m.size()) break;
    if (type == 1 && cls == 1 && rdlen == 4) {
      IPAddr ip = IPAddr::from4(std::array<uint8_t, 4>{m[p], m[p + 1], m[p + 2], m[p + 3]});
      if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
    }
    p += rdlen;
  }
  if (out.empty()) return Error("no IPv4 address in the DNS answer", ErrorKind::NotFound);
  return out;
}

Result<std::vector<IPAddr>> stubResolver::lookupIPv4(const Context& ctx,
                                                     const std::string& host) const {
  const uint16_t id = randomID();
  std::vector<uint8_t> q = dnsQueryA(host, id);
  if (q.empty()) return Error(format("lookup %s: invalid host name", host));
  const size_t qlen = q.size();
  // Only an answer to this question counts; anything else is passed over.
  auto matches = [&](std::span<const uint8_t> a) {
    return a.size() >= qlen && a[0] == q[0] && a[1] == q[1] && (a[2] & 0x80) != 0 &&
           std::equal(q.begin() + 12, q.end(), a.begin() + 12,
                      [](uint8_t x, uint8_t y) { return std::tolower(x) == std::tolower(y); });
  };
  Error last("no answer");
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto a = platform::exchangeUDP4(ctx, server_, q, kStubTry, matches);
    if (!a) {
      last = a.error();
      if (ctx.cancelled() || !a.error().is(ErrorKind::Timeout)) break;
      continue;
    }
    auto ips = parseAnswerA(*a, id);
    if (!ips)
      return Error::withCause(format("lookup %s: %s", host, ips.error().message()), ips.error());
    return ips;
  }
  return Error::withCause(format("lookup %s: %s", host, last.message()), last);
}

const stubResolver& bootstrapResolver() {
  static const stubResolver r{std::string(bootstrapServer)};
  return r;
}

std::vector<uint8_t> preflightMessage() { return dnsQueryA(dohCheckName, 0); }

platform::Guid adapterGuid(std::string_view name) {
  std::array<uint8_t, 16> d{};
  unsigned int len = 0;
  if (EVP_Digest(name.data(), name.size(), d.data(), &len, EVP_md5(), nullptr) != 1 ||
      len != d.size()) {
    d = {};
  }
  return platform::Guid::fromBytes(d);
}

Result<dohTarget> parseDoHTarget(const std::string& url) {
  auto u = parseUrl(url);
  if (!u || u->scheme != "https" || u->host.empty()) return Error(kInvalidURL);
  return dohTarget{u->host, u->port.empty() ? std::string("443") : u->port};
}

std::vector<std::string> dialListFromIPs(const std::vector<std::string>& ips,
                                         const std::string& port) {
  std::vector<std::string> out;
  for (const auto& t : ips) {
    auto ip = parseAddr(t);
    if (ip && ip->is4()) out.push_back(ip->toString() + ":" + port);
  }
  return out;
}

Result<void> startDNS(Manager& m, const Context& ctx, const std::string& doh,
                      const std::vector<std::string>& ips) {
  // 1. The URL.
  auto target = parseDoHTarget(doh);
  if (!target) return target.error();

  // 2, 3. The dial list.
  std::vector<std::string> addrs = dialListFromIPs(ips, target->port);
  if (addrs.empty()) {
    std::vector<IPAddr> found;
    {
      auto boot = withTimeout(ctx, bootstrapLimit);
      auto r = bootstrapResolver().lookupIPv4(boot.ctx, target->host);
      boot.cancel();
      if (r) found = std::move(*r);
    }
    if (found.empty()) {
      // No limit of its own: the connect context alone bounds it.
      auto r = platform::lookupIPv4(ctx, target->host, std::chrono::hours(24));
      if (r) found = std::move(*r);
    }
    if (found.empty()) return Error(format("Couldn't find the DNS server %s.", target->host));
    for (const auto& ip : found) addrs.push_back(ip.toString() + ":" + target->port);
  }

  // 4. The forwarder.
  auto fwd = std::make_shared<dohForwarderImpl>(doh, addrs);

  // 5. The pre-flight check.
  dohResult check = fwd->query(ctx, preflightMessage());
  if (check.status == 403 || check.status == 410) return Error(kRefused);
  if (check.err || check.status != 200) {
    logf("DoH check failed: status %d, %v", check.status, check.err);
    return Error(kNotAnswering);
  }

  // 6. The tunnel address and the DNS address.
  const IPPrefix tunnel = chooseTunnelAddress(otherAddresses());
  const auto tb = tunnel.addr().as4();
  const IPv4Bytes dnsIP{tb[0], tb[1], tb[2], 53};
  const IPAddr dnsAddr = IPAddr::from4(dnsIP);

  // 7. The adapter, retried for up to 15 s.
  std::unique_ptr<platform::TunAdapter> adapter;
  const TimePoint windowEnd = Clock::now() + adapterRetryWindow;
  for (int n = 1;; ++n) {
    std::string name = m.nextAdapter();
    platform::Guid guid = adapterGuid(name);
    auto opened = platform::openTunAdapter(name);
    Error last("");
    if (opened) {
      adapter = std::move(*opened);
    } else {
      auto created = platform::createTunAdapter(name, "Vantik", guid);
      if (created) {
        adapter = std::move(*created);
      } else {
        last = created.error();
      }
    }
    if (adapter) break;
    if (Clock::now() >= windowEnd || !sleepCtx(ctx, adapterRetryPause)) {
      return errorf("Couldn't create the VPN adapter: %w", last);
    }
    logf("adapter %q not ready (try %d): %v", name, n, last);
  }

  // 8. The session.
  auto session = adapter->startSession(dnsRingCapacity);
  if (!session) {
    adapter->close();
    return errorf("Couldn't start the VPN adapter: %w", session.error());
  }

  // 9, 10. Registration and the reading task.
  const NetLuid luid = adapter->luid();
  fwd->adapter = std::move(adapter);
  fwd->session = std::move(*session);
  fwd->dnsIP = dnsIP;
  m.setDNS(fwd);
  fwd->startReading();

  // 11. The adapter's configuration.
  if (auto r = configureAdapter(luid, tunnel, {}, false, {dnsAddr}); !r) {
    return errorf("Couldn't set up the VPN adapter: %w", r.error());
  }

  // 12. The policy rule.
  if (auto r = setNRPT({dnsAddr.toString()}); !r) logf("NRPT: %v", r.error());
  return success();
}

}  // namespace vantik
