// The DoH client's exchanges: admission, dispatch onto connections, time
// limits, retries and completion, all on the client's loop.
#include "engine/dohclient.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/url.h"
#include "engine/dohclient_impl.h"

namespace vantik {

namespace {

constexpr int kMaxAttempts = 2;  // an exchange the server did not take is sent again

}  // namespace

Result<dohRequestTarget> dohRequestTargetOf(const std::string& url) {
  auto u = parseUrl(url);
  if (!u) return u.error();
  if (u->scheme != "https") return Error(format("unsupported protocol scheme %q", u->scheme));
  if (u->host.empty()) return Error("no Host in request URL");
  dohRequestTarget t;
  t.host = u->host;
  const std::string port = u->port.empty() ? "443" : u->port;
  t.authority = port == "443"
                    ? (t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host)
                    : joinHostPort(t.host, port);
  t.path = u->rawPath.empty() ? "/" : u->rawPath;
  if (u->hasQuery) t.path += "?" + u->rawQuery;
  return t;
}

// ---- the exchange's response ----

bool dohExchange::takeBody(const uint8_t* p, size_t n) {
  const size_t limit = status == 200 ? dohMaxBody : dohDrainLimit;
  const size_t take = std::min(n, limit - received);
  if (status == 200) resp.insert(resp.end(), p, p + take);
  received += take;
  return take == n;
}

void dohExchange::onHead(int st) {
  if (headersDone) return;
  status = st;
  headersDone = true;
}

void dohExchange::onData(const uint8_t* p, size_t n) {
  // At the limit the rest of the stream is not read: finish resets it.
  if (!takeBody(p, n)) client->impl_->finish(this, std::nullopt);
}

void dohExchange::onClose(uint32_t code) { client->impl_->streamClosed(this, code); }

// ---- the client ----

dohClient::Impl::Impl(dohClient* o, std::vector<std::string> a, std::shared_ptr<net::Dialer> d)
    : owner(o),
      addrs(std::make_shared<const std::vector<std::string>>(std::move(a))),
      dialer(d ? std::move(d) : std::make_shared<net::SystemDialer>()),
      life(withCancel(Context::background())),
      pbuf(64 * 1024) {}

dohClient::dohClient(std::vector<std::string> addrs, std::shared_ptr<net::Dialer> dialer)
    : impl_(std::make_unique<Impl>(this, std::move(addrs), std::move(dialer))) {
  auto tls = net::newOpenSslClientFactory({"h2", "http/1.1"});
  if (!tls) {
    setupErr_ = tls.error();
    return;
  }
  impl_->tls = std::move(*tls);
  auto t = net::LoopThread::start();
  if (!t) {
    setupErr_ = t.error();
    return;
  }
  impl_->thread = std::move(*t);
  impl_->loop = &impl_->thread->loop();
  impl_->timer = std::make_unique<net::Timer>(*impl_->loop);
}

dohClient::~dohClient() { close(); }

void dohClient::start(std::unique_ptr<dohExchange> x, const Context* ctx) {
  Impl& im = *impl_;
  x->client = this;
  x->deadline = Clock::now() + dohExchangeLimit;
  bool here = false;
  {
    MutexLock lock(im.mu);
    if (!im.closing && !setupErr_) {
      if (ctx != nullptr) {
        if (auto d = ctx->deadline(); d && *d < x->deadline) x->deadline = *d;
        x->id = im.nextId.fetch_add(1);
        x->ctx = *ctx;
        x->watch = net::ContextWatch(*im.loop, *ctx, [&im, id = x->id] { im.cancel(id); });
      }
      here = im.loop->onLoopThread();
      if (!here) {
        dohExchange* raw = x.release();
        im.loop->post([&im, raw] {
          im.admit(raw);
          im.pump();
        });
        return;
      }
    }
  }
  if (here) {
    // Started on the loop (by a watch): admitted at once, sent by the pump
    // queued after the current handler, together with the others it starts.
    im.admit(x.release());
    im.pump();
    return;
  }
  dohResult r;
  r.err = errorf("Post %q: %w", x->url,
                 setupErr_ ? *setupErr_ : Error("DoH client closed", ErrorKind::Closed));
  x->complete(std::move(r));
}

void dohClient::endLife(const Error& why) {
  Impl& im = *impl_;
  MutexLock lock(im.mu);
  if (im.closing || setupErr_) return;
  im.loop->post([&im, why] {
    im.endLife(why);
    im.pump();
  });
}

Result<void> dohClient::watchReadable(platform::NativeWaitHandle h, std::function<bool()> fn) {
  Impl& im = *impl_;
  struct Outcome {
    Signal done;
    std::optional<Error> err;
  };
  auto out = std::make_shared<Outcome>();
  {
    MutexLock lock(im.mu);
    if (setupErr_) return *setupErr_;
    if (im.closing || !im.thread) return Error("DoH client closed", ErrorKind::Closed);
    im.loop->post([&im, h, fn = std::move(fn), out]() mutable {
      auto w = net::ReadWaiter::open(*im.loop, h);
      if (!w) {
        out->err = w.error();
      } else if (im.down || im.watcher) {
        out->err = Error("DoH client: cannot watch now", ErrorKind::Closed);
      } else {
        im.watcher = std::move(*w);
        im.onReadable = std::move(fn);
        im.armWatch();
      }
      out->done.raise();
    });
  }
  waitAny({out->done});
  if (out->err) return *out->err;
  return success();
}

void dohClient::unwatch() {
  Impl& im = *impl_;
  Signal done;
  {
    MutexLock lock(im.mu);
    if (im.closing || !im.thread) return;  // shut down, watch included
    im.loop->post([&im, done] {
      if (im.watcher) im.watcher->cancel();
      im.watcher.reset();
      im.onReadable = nullptr;
      done.raise();
    });
  }
  waitAny({done});
}

void dohClient::Impl::armWatch() {
  watcher->wait([this](Result<void> r) {
    if (!r || !watcher || !onReadable) return;
    if (onReadable() && watcher) armWatch();
  });
}

void dohClient::close() {
  Impl& im = *impl_;
  {
    MutexLock lock(im.mu);
    if (im.closing) return;
    im.closing = true;
    im.life.cancel();  // ends the dials in progress
    if (im.thread) im.loop->post([&im] { im.shutdown(); });
  }
  if (im.thread) im.thread->stop();  // after shutdown has run
  im.timer.reset();
  im.conns.clear();
  im.thread.reset();
}

void dohClient::Impl::shutdown() {
  const Error why("DoH client closed", ErrorKind::Closed);
  for (auto& c : conns) c->dead = true;  // nothing more is sent on them
  while (!live.empty()) finish(live.back(), why);
  for (auto& c : conns) c->sock.close();
  conns.clear();
  timer->cancel();
  if (watcher) watcher->cancel();
  watcher.reset();
  onReadable = nullptr;
  down = true;
}

void dohClient::Impl::cancel(uint64_t id) {
  auto it = byId.find(id);
  if (it == byId.end()) return;
  dohExchange* x = it->second;
  finish(x, x->ctx->err().value_or(Error("context canceled", ErrorKind::Cancelled)));
  pump();
}

void dohClient::Impl::endLife(const Error& why) {
  lifeEnded = true;
  lifeWhy = why;
  std::vector<dohExchange*> ending;
  for (dohExchange* x : live) {
    if (x->underLife) ending.push_back(x);
  }
  for (dohExchange* x : ending) finish(x, why);
}

std::shared_ptr<const dohRequestTarget> dohClient::Impl::targetFor(const std::string& url,
                                                                   Error* err) {
  if (lastTarget && url == lastUrl) return lastTarget;
  auto t = dohRequestTargetOf(url);
  if (!t) {
    *err = t.error();
    return nullptr;
  }
  lastUrl = url;
  lastTarget = std::make_shared<const dohRequestTarget>(std::move(*t));
  return lastTarget;
}

void dohClient::Impl::admit(dohExchange* x) {
  live.push_back(x);
  if (x->id != 0) byId.emplace(x->id, x);
  if (down) {
    finish(x, Error("DoH client closed", ErrorKind::Closed));
    return;
  }
  if (x->ctx) {
    if (auto why = x->ctx->err()) {
      finish(x, *why);
      return;
    }
  }
  if (x->underLife && lifeEnded) {
    finish(x, *lifeWhy);
    return;
  }
  if (addrs->empty()) {  // never the URL's own host
    finish(x, Error("no DoH server address to dial"));
    return;
  }
  Error bad("");
  x->target = targetFor(x->url, &bad);
  if (!x->target) {
    finish(x, bad);
    return;
  }
  pending.push_back(x);
}

void dohClient::Impl::pump() {
  if (down || pumpPosted) return;
  pumpPosted = true;
  loop->post([this] {
    pumpPosted = false;
    pumpNow();
  });
}

// After the events: exchanges onto connections, time limits, idle
// connections, the bytes to send, and the timer for the next time limit.
void dohClient::Impl::pumpNow() {
  if (down) return;
  dispatch();
  expire(Clock::now());
  dispatch();  // exchanges sent back by a closed connection, new connections
  trimIdle();
  for (size_t i = 0; i < conns.size(); ++i) {
    if (!conns[i]->dead) flush(conns[i]);
  }
  std::erase_if(conns, [](const std::shared_ptr<dohConn>& c) {
    if (c->dead) c->sock.close();
    return c->dead;
  });
  // A timer that comes early only makes a pump that sets it again: it is
  // set anew only for an earlier time.
  const TimePoint next = nextDeadline();
  if (next < armed) {
    armed = next;
    timer->at(next, [this](Result<void> r) {
      if (!r) return;  // set again meanwhile
      armed = TimePoint::max();
      pumpNow();
    });
  }
}

void dohClient::Impl::dispatch() {
  if (pending.empty()) return;
  size_t keep = 0;
  for (size_t i = 0; i < pending.size(); ++i) {
    dohExchange* x = pending[i];
    dohConn* h2 = nullptr;
    dohConn* h1 = nullptr;
    for (auto& c : conns) {
      if (c->dead || c->key != x->target->authority) continue;
      if (c->kind == dohConn::Kind::H2 && !c->h2->goaway()) {
        h2 = c.get();
        break;
      }
      if (c->kind == dohConn::Kind::H1 && c->busy == nullptr && h1 == nullptr) h1 = c.get();
    }
    if (h2 != nullptr && submitH2(*h2, x)) continue;
    // An exchange that waits for a connection being made for it keeps to
    // it: no connection is made for nothing.
    if (h1 != nullptr && x->dialId == 0) {
      startH1(*h1, x);
      continue;
    }
    pending[keep++] = x;
  }
  pending.resize(keep);
  // New connections for those still waiting: one at a time while the server
  // may speak HTTP/2, one per exchange once it is known to speak HTTP/1.1.
  for (size_t i = 0; i < pending.size(); ++i) {
    dohExchange* x = pending[i];
    if (x->dialId != 0) continue;
    const std::string& key = x->target->authority;
    if (knownH1[key] || dialing[key] == 0) startDial(x);
  }
}

void dohClient::Impl::requeue(dohExchange* x) {
  ++x->attempts;
  x->dialId = 0;
  x->conn = nullptr;
  x->stream = -1;
  x->status = 0;
  x->headersDone = x->anyResponse = false;
  x->received = 0;
  x->resp.clear();
  pending.push_back(x);
}

void dohClient::Impl::streamClosed(dohExchange* x, uint32_t code) {
  dohConn* c = x->conn;
  x->stream = -1;  // closed: nothing to reset
  if (code == 0 && x->headersDone) {
    finish(x, std::nullopt);
  } else if (code == 7 /* REFUSED_STREAM */ && !x->headersDone && x->attempts + 1 < kMaxAttempts) {
    // Not taken by the server (a GOAWAY before it, or a refusal): again, on
    // a connection that takes it.
    x->conn = nullptr;
    if (c != nullptr && --c->attached == 0) c->idleSince = Clock::now();
    requeue(x);
  } else {
    finish(x, Error(format("stream error: %s", net::Http2ClientSession::errorText(code))));
  }
}

void dohClient::Impl::expire(TimePoint now) {
  std::vector<dohExchange*> late;
  for (dohExchange* x : live) {
    if (now >= x->deadline) late.push_back(x);
  }
  for (dohExchange* x : late) {
    Error why = x->ctx && x->ctx->err()
                    ? *x->ctx->err()
                    : Error("context deadline exceeded", ErrorKind::DeadlineExceeded);
    finish(x, why);
  }
  for (auto& c : conns) {
    if (c->dead) continue;
    if (c->kind == dohConn::Kind::Handshake) {
      if (now >= c->handshakeDeadline) {
        kill(*c, Error("tls: handshake timeout", ErrorKind::Timeout));
      }
      continue;
    }
    const bool goaway = c->kind == dohConn::Kind::H2 && c->h2->goaway();
    if (c->attached == 0 &&
        (goaway || now - c->idleSince >= std::chrono::seconds(dohIdleSeconds))) {
      c->dead = true;
    }
  }
}

// Keeps at most dohIdleConnections idle HTTP/1.1 connections per server.
void dohClient::Impl::trimIdle() {
  std::unordered_map<std::string, long> idle;
  for (auto& c : conns) {
    if (c->dead || c->kind != dohConn::Kind::H1 || c->busy != nullptr) continue;
    if (++idle[c->key] > dohIdleConnections) c->dead = true;
  }
}

TimePoint dohClient::Impl::nextDeadline() const {
  TimePoint next = TimePoint::max();
  for (dohExchange* x : live) next = std::min(next, x->deadline);
  for (auto& c : conns) {
    if (c->kind == dohConn::Kind::Handshake) {
      next = std::min(next, c->handshakeDeadline);
    } else if (c->attached == 0) {
      next = std::min(next, c->idleSince + std::chrono::seconds(dohIdleSeconds));
    }
  }
  return next;
}

// Ends x with its outcome: why when the exchange failed (a failure after a
// 200 response's head is a read error beside the body).
void dohClient::Impl::finish(dohExchange* x, std::optional<Error> why) {
  if (dohConn* c = x->conn) {
    x->conn = nullptr;
    if (c->kind == dohConn::Kind::H2) {
      if (x->stream > 0 && !c->dead) c->h2->reset(x->stream);
      --c->attached;
      if (c->attached == 0) c->idleSince = Clock::now();
    } else if (c->busy == x) {  // ended before its response: the connection goes too
      c->busy = nullptr;
      --c->attached;
      c->dead = true;
    }
  }
  if (auto it = std::find(pending.begin(), pending.end(), x); it != pending.end()) {
    pending.erase(it);
  }
  if (auto it = std::find(live.begin(), live.end(), x); it != live.end()) {
    *it = live.back();
    live.pop_back();
  }
  if (x->id != 0) byId.erase(x->id);
  x->watch.reset();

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

}  // namespace vantik
