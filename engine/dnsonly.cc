#include "engine/dnsonly.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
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
#include "platform/resolve.h"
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

void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// curl_slist that frees itself.
struct SList {
  curl_slist* l = nullptr;
  ~SList() { curl_slist_free_all(l); }
  void add(const std::string& s) {
    if (curl_slist* n = curl_slist_append(l, s.c_str())) l = n;
  }
};

}  // namespace

// One thread drives a curl multi handle: every exchange of the forwarder runs
// on it, so HTTP/2 streams share one connection (libcurl multiplexes only
// within a multi handle). Easy handles are kept and reused. Connections are
// made by dialDoH and handed to curl already connected; the URL's host is only
// the TLS server name and the HTTP Host.
class dohClient {
 public:
  explicit dohClient(std::vector<std::string> addrs);
  ~dohClient() { close(); }
  dohClient(const dohClient&) = delete;
  dohClient& operator=(const dohClient&) = delete;

  // Starts one POST of body to url. done runs exactly once: on the client's
  // thread, or at once on the caller's when the client is closed. When ctx
  // ends first, the exchange is abandoned with ctx's error.
  void exchange(const Context& ctx, std::string url, std::vector<uint8_t> body,
                std::function<void(dohResult)> done);
  // Ends every exchange still running, closes all connections and stops the
  // thread. Later calls do nothing.
  void close();

 private:
  struct Slot {
    CURL* easy = nullptr;
    char err[CURL_ERROR_SIZE] = {};
  };
  enum class State { Pending, Active, Done };
  struct Transfer {
    dohClient* client = nullptr;
    std::string url;
    std::vector<uint8_t> body;
    Context ctx = Context::background();
    std::function<void(dohResult)> done;
    uint64_t token = 0;
    State state = State::Pending;
    Slot* slot = nullptr;
    long status = 0;  // final status, once the response headers are complete
    bool headersDone = false;
    size_t received = 0;  // body bytes taken (kept or discarded)
    bool limitHit = false;
    std::vector<uint8_t> resp;
    std::optional<Error> dialErr;
  };
  // What the cancel callbacks may touch, kept alive by them.
  struct Shared {
    std::mutex mu;
    bool closing = false;
    CURLM* multi = nullptr;
    std::vector<std::shared_ptr<Transfer>> adds;
    std::vector<std::shared_ptr<Transfer>> cancels;
  };

  void run();
  void start(const std::shared_ptr<Transfer>& t);
  void collect();
  void finish(const std::shared_ptr<Transfer>& t, dohResult r);
  dohResult resultOf(Transfer& t, CURLcode code, const std::optional<Error>& why);
  Slot* takeSlot();

  static size_t onHeader(char* p, size_t size, size_t n, void* ud);
  static size_t onBody(char* p, size_t size, size_t n, void* ud);
  static curl_socket_t onOpenSocket(void* ud, curlsocktype purpose, curl_sockaddr* addr);
  static int onSockopt(void* ud, curl_socket_t s, curlsocktype purpose);
  static int onCloseSocket(void* ud, curl_socket_t s);

  const std::vector<std::string> addrs_;
  std::atomic<uint32_t> cursor_{0};  // the dial cursor
  std::shared_ptr<Shared> sh_;
  SList headers_;
  SList connectTo_;
  std::vector<Slot*> slots_;  // every easy handle made
  std::vector<Slot*> idle_;   // those not in use
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active_;
  std::thread driver_;
  bool closed_ = false;  // close() has run (caller side)
  std::mutex closeMu_;
};

dohClient::dohClient(std::vector<std::string> addrs)
    : addrs_(std::move(addrs)), sh_(std::make_shared<Shared>()) {
  initCurl();
  headers_.add("Content-Type: application/dns-message");
  headers_.add("Accept: application/dns-message");
  headers_.add("Expect:");  // no 100-continue round trip for larger queries
  // Connections go to the first dial-list address as far as curl knows (a
  // numeric address: curl resolves nothing); onOpenSocket dials the list.
  if (!addrs_.empty()) connectTo_.add("::" + addrs_.front());
  sh_->multi = curl_multi_init();
  curl_multi_setopt(sh_->multi, CURLMOPT_PIPELINING, long{CURLPIPE_MULTIPLEX});
  curl_multi_setopt(sh_->multi, CURLMOPT_MAXCONNECTS, dohIdleConnections);
  driver_ = std::thread([this] { run(); });
}

void dohClient::exchange(const Context& ctx, std::string url, std::vector<uint8_t> body,
                         std::function<void(dohResult)> done) {
  auto t = std::make_shared<Transfer>();
  t->client = this;
  t->url = std::move(url);
  t->body = std::move(body);
  t->ctx = ctx;
  t->done = std::move(done);
  std::shared_ptr<Shared> sh = sh_;
  std::weak_ptr<Transfer> weak = t;
  t->token = ctx.done().subscribe([sh, weak] {
    std::lock_guard<std::mutex> lock(sh->mu);
    if (sh->closing) return;
    if (auto tt = weak.lock()) {
      bool idle = sh->adds.empty() && sh->cancels.empty();
      sh->cancels.push_back(std::move(tt));
      if (idle) curl_multi_wakeup(sh->multi);  // else a wake-up is already due
    }
  });
  {
    std::lock_guard<std::mutex> lock(sh_->mu);
    if (!sh_->closing) {
      bool idle = sh_->adds.empty() && sh_->cancels.empty();
      sh_->adds.push_back(t);
      if (idle) curl_multi_wakeup(sh_->multi);  // else a wake-up is already due
      return;
    }
  }
  ctx.done().unsubscribe(t->token);
  dohResult r;
  r.err = errorf("Post %q: %w", t->url, Error("DoH client closed", ErrorKind::Closed));
  auto cb = std::move(t->done);
  cb(std::move(r));
}

void dohClient::close() {
  std::lock_guard<std::mutex> closeLock(closeMu_);
  if (closed_) return;
  closed_ = true;
  {
    std::lock_guard<std::mutex> lock(sh_->mu);
    sh_->closing = true;
  }
  curl_multi_wakeup(sh_->multi);
  driver_.join();
  // Every transfer has been removed from the multi handle: this closes the
  // connections, idle or not.
  curl_multi_cleanup(sh_->multi);
  for (Slot* s : slots_) {
    curl_easy_cleanup(s->easy);
    delete s;
  }
  slots_.clear();
  idle_.clear();
}

void dohClient::run() {
  for (;;) {
    std::vector<std::shared_ptr<Transfer>> adds;
    std::vector<std::shared_ptr<Transfer>> cancels;
    bool closing = false;
    {
      std::lock_guard<std::mutex> lock(sh_->mu);
      adds.swap(sh_->adds);
      cancels.swap(sh_->cancels);
      closing = sh_->closing;
    }
    if (closing) {
      Error closed("DoH client closed", ErrorKind::Closed);
      for (auto& t : adds) finish(t, resultOf(*t, CURLE_OK, closed));
      while (!active_.empty()) {
        auto t = active_.begin()->second;
        finish(t, resultOf(*t, CURLE_OK, closed));
      }
      return;
    }
    for (auto& t : adds) start(t);
    for (auto& t : cancels) {
      if (t->state != State::Active) continue;  // done, or its start saw the end
      Error why = t->ctx.err().value_or(Error("context canceled", ErrorKind::Cancelled));
      finish(t, resultOf(*t, CURLE_OK, why));
    }
    int running = 0;
    curl_multi_perform(sh_->multi, &running);
    collect();
    curl_multi_poll(sh_->multi, nullptr, 0, 1000, nullptr);
  }
}

dohClient::Slot* dohClient::takeSlot() {
  if (!idle_.empty()) {
    Slot* s = idle_.back();
    idle_.pop_back();
    return s;
  }
  CURL* e = curl_easy_init();
  if (e == nullptr) return nullptr;
  auto* s = new Slot;
  s->easy = e;
  slots_.push_back(s);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");  // no proxy, whatever the environment says
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
#if defined(_WIN32)
  // Server certificates are checked against the system's own store.
  curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, long{CURLSSLOPT_NATIVE_CA});
#endif
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_2TLS});
  curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
  // The TCP connection is made before curl's connect phase goes on, so this
  // bounds the TLS handshake.
  curl_easy_setopt(
      e, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(dohHandshakeLimit).count()));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, dohIdleSeconds);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_.l);
  curl_easy_setopt(e, CURLOPT_CONNECT_TO, connectTo_.l);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &dohClient::onOpenSocket);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &dohClient::onSockopt);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &dohClient::onCloseSocket);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &dohClient::onHeader);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &dohClient::onBody);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s->err);
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  return s;
}

void dohClient::start(const std::shared_ptr<Transfer>& t) {
  if (auto why = t->ctx.err()) {
    finish(t, resultOf(*t, CURLE_OK, *why));
    return;
  }
  if (addrs_.empty()) {  // never hand curl the URL's own host to resolve and dial
    finish(t, resultOf(*t, CURLE_OK, Error("no DoH server address to dial")));
    return;
  }
  Slot* s = takeSlot();
  if (s == nullptr) {
    finish(t, resultOf(*t, CURLE_OK, Error("curl_easy_init failed")));
    return;
  }
  static const char empty[1] = {0};
  CURL* e = s->easy;
  s->err[0] = 0;
  curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(t->body.size()));
  curl_easy_setopt(e, CURLOPT_POSTFIELDS,
                   t->body.empty() ? empty : reinterpret_cast<const char*>(t->body.data()));
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
  t->slot = s;
  CURLMcode mc = curl_multi_add_handle(sh_->multi, e);
  if (mc != CURLM_OK) {
    t->slot = nullptr;
    idle_.push_back(s);
    finish(t, resultOf(*t, CURLE_OK, Error(curl_multi_strerror(mc))));
    return;
  }
  t->state = State::Active;
  active_.emplace(t.get(), t);
}

void dohClient::collect() {
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(sh_->multi, &left)) {
    if (m->msg != CURLMSG_DONE) continue;
    char* raw = nullptr;
    curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &raw);
    auto it = active_.find(reinterpret_cast<Transfer*>(raw));
    if (it == active_.end()) continue;
    std::shared_ptr<Transfer> t = it->second;
    CURLcode code = m->data.result;
    finish(t, resultOf(*t, code, std::nullopt));
  }
}

dohResult dohClient::resultOf(Transfer& t, CURLcode code, const std::optional<Error>& why) {
  dohResult r;
  std::optional<Error> err;
  if (why) {
    err = errorf("Post %q: %w", t.url, *why);
  } else if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && t.limitHit)) {
    if (t.dialErr) {
      err = errorf("Post %q: %w", t.url, *t.dialErr);
    } else {
      std::string detail = (t.slot != nullptr && t.slot->err[0] != 0) ? std::string(t.slot->err)
                                                                      : curl_easy_strerror(code);
      ErrorKind kind = code == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout : ErrorKind::None;
      err = Error(format("Post %q: %s", t.url, detail), kind, code);
    }
  }
  if (!t.headersDone) {  // no response: a transport error
    r.err = err ? *err : Error(format("Post %q: no response", t.url));
    return r;
  }
  r.status = static_cast<int>(t.status);
  if (t.status == 200) {
    r.body = std::move(t.resp);
    r.err = err;  // an error while reading the body
  }
  // Any other status: the body was discarded; how its reading ended does not matter.
  return r;
}

void dohClient::finish(const std::shared_ptr<Transfer>& t, dohResult r) {
  if (t->slot != nullptr) {
    curl_multi_remove_handle(sh_->multi, t->slot->easy);
    idle_.push_back(t->slot);
    t->slot = nullptr;
  }
  active_.erase(t.get());
  t->state = State::Done;
  t->ctx.done().unsubscribe(t->token);
  auto cb = std::move(t->done);
  t->done = nullptr;
  t->resp.clear();
  t->resp.shrink_to_fit();
  if (cb) cb(std::move(r));
}

size_t dohClient::onHeader(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  if (len == 2 && p[0] == '\r' && p[1] == '\n') {  // end of a header block
    long code = 0;
    curl_easy_getinfo(t->slot->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {  // a final response, not 1xx
      t->status = code;
      t->headersDone = true;
    }
  }
  return len;
}

size_t dohClient::onBody(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  if (!t->headersDone) {  // cannot happen with HTTP; refuse the transfer
    return 0;
  }
  size_t limit = t->status == 200 ? dohMaxBody : dohDrainLimit;
  size_t take = std::min(len, limit - t->received);
  if (t->status == 200) t->resp.insert(t->resp.end(), p, p + take);
  t->received += take;
  if (take < len) {
    t->limitHit = true;  // stop reading here; not an error of the exchange
    return 0;
  }
  return len;
}

curl_socket_t dohClient::onOpenSocket(void* ud, curlsocktype purpose, curl_sockaddr*) {
  auto* t = static_cast<Transfer*>(ud);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  auto s = dialDoH(t->client->addrs_, t->client->cursor_, t->ctx.done());
  if (!s) {
    t->dialErr = s.error();
    return CURL_SOCKET_BAD;
  }
  return static_cast<curl_socket_t>(*s);
}

int dohClient::onSockopt(void*, curl_socket_t, curlsocktype) {
  return CURL_SOCKOPT_ALREADY_CONNECTED;
}

int dohClient::onCloseSocket(void*, curl_socket_t s) {
  platform::closeSocket(static_cast<platform::NativeSocket>(s));
  return 0;
}

// ---- the forwarder ----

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

void dohForwarderImpl::close() {
  if (closed.exchange(true)) return;
  {
    std::lock_guard<std::mutex> lock(sendMu);  // no reply is being written once this returns
    stopping.store(true);
  }
  cancel();
  wg.wait();
  if (reader.joinable()) reader.join();
  if (session) session->end();
  if (adapter) adapter->close();
  client->close();
}

void dohForwarderImpl::submit(const Context& qctx, std::span<const uint8_t> msg,
                              std::function<void(dohResult)> done) {
  std::string u;
  {
    std::shared_lock<std::shared_mutex> lock(urlMu);
    u = url;
  }
  client->exchange(qctx, std::move(u), std::vector<uint8_t>(msg.begin(), msg.end()),
                   std::move(done));
}

dohResult dohForwarderImpl::query(const Context& c, std::span<const uint8_t> msg) {
  auto [qctx, qcancel] = withTimeout(c, dohExchangeLimit);
  struct Outcome {
    Signal done;
    dohResult r;
  };
  auto out = std::make_shared<Outcome>();
  std::string u;
  {
    std::shared_lock<std::shared_mutex> lock(urlMu);
    u = url;
  }
  client->exchange(qctx, u, std::vector<uint8_t>(msg.begin(), msg.end()), [out](dohResult r) {
    out->r = std::move(r);
    out->done.raise();
  });
  // The exchange is abandoned as soon as the context ends, even if the
  // client's thread is still busy (it may be dialing for another exchange).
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
      if (platform::hasCode(pkt.error(), platform::errorNoMoreItems)) {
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

void dohForwarderImpl::endAnswer() {
  sem.release();
  wg.done();
}

void dohForwarderImpl::answer(uint16_t port, std::vector<uint8_t> q, IPv4Bytes clientAddr) {
  if (q.size() < 12) {
    endAnswer();
    return;
  }
  std::vector<uint8_t> msg = q;
  msg[0] = 0;
  msg[1] = 0;
  auto [qctx, qcancel] = withTimeout(ctx, dohExchangeLimit);
  submit(qctx, msg,
         [this, port, q = std::move(q), clientAddr, qcancel = qcancel](dohResult r) mutable {
           qcancel();
           reply(port, q, clientAddr, std::move(r));
           endAnswer();
         });
}

void dohForwarderImpl::reply(uint16_t port, const std::vector<uint8_t>& q, IPv4Bytes to,
                             dohResult r) {
  if (r.status == 403 || r.status == 410) {
    if (!refusedFlag.exchange(true)) {
      logf("DoH server refused this device's address (HTTP %d)", r.status);
    }
  }
  std::vector<uint8_t> msg;
  if (r.err || r.status != 200 || r.body.size() < 12) {
    msg = servfail(q);
    if (msg.empty()) return;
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
  if (stopping.load()) return;
  uint16_t id = static_cast<uint16_t>(ipID.fetch_add(1) + 1);
  std::vector<uint8_t> pkt = buildUDPPacket(53, port, msg, id, dnsIP, to);
  auto room = session->allocateSendPacket(pkt.size());
  if (!room) return;  // the ring is full: dropped
  std::memcpy(room->data(), pkt.data(), pkt.size());
  session->sendPacket(*room);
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
