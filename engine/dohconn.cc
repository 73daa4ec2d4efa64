// The DoH client's connections: dialing the list, the TLS handshake, and
// HTTP/2 or HTTP/1.1 over TLS on the client's loop.
#include <charconv>
#include <cstring>
#include <utility>

#include "base/format.h"
#include "base/url.h"
#include "engine/dohclient.h"
#include "engine/dohclient_impl.h"

namespace vantik {

namespace {

constexpr size_t kReadBuffer = 64 * 1024;
constexpr size_t kMaxOutput = 256 * 1024;  // TLS plaintext waiting to be written
constexpr int32_t kConnectionWindow = 1 << 24;
const std::string kContentType = "application/dns-message";

// One walk over the dial list.
struct DialWalk {
  net::EventLoop* loop;
  net::Dialer* dialer;
  Context ctx;
  std::shared_ptr<const std::vector<std::string>> addrs;
  std::atomic<uint32_t>* cursor;
  net::DialHandler h;
  uint32_t start = 0;
  size_t i = 0;
  std::optional<Error> last;
};

void dialNext(const std::shared_ptr<DialWalk>& w) {
  const size_t n = w->addrs->size();
  if (w->i == n) {
    w->h(*w->last);
    return;
  }
  const std::string& a = (*w->addrs)[(w->start + w->i) % n];
  auto hp = splitHostPort(a);
  std::optional<IPAddr> ip;
  uint16_t port = 0;
  if (hp) {
    auto parsed = parseAddr(hp->host);
    int p = 0;
    auto [end, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), p);
    if (parsed && ec == std::errc() && end == hp->port.data() + hp->port.size() && p > 0 &&
        p < 65536) {
      ip = *parsed;
      port = static_cast<uint16_t>(p);
    }
  }
  auto next = [w](Result<net::TcpSocket> s) {
    if (s) {
      w->h(std::move(s));
      return;
    }
    w->last = s.error();
    if (s.error().is(ErrorKind::Cancelled) || s.error().is(ErrorKind::DeadlineExceeded)) {
      w->h(std::move(s));  // not the address's fault
      return;
    }
    w->cursor->fetch_add(1);
    ++w->i;
    dialNext(w);
  };
  if (!ip) {
    next(Error(format("dial tcp %s: invalid address", a)));
    return;
  }
  w->dialer->dial(*w->loop, w->ctx, *ip, port, dohConnectLimit, std::move(next));
}

}  // namespace

void dialDoH(net::EventLoop& loop, net::Dialer& dialer, const Context& ctx,
             std::shared_ptr<const std::vector<std::string>> addrs, std::atomic<uint32_t>& cursor,
             net::DialHandler h) {
  if (addrs->empty()) {
    h(Error("dial: no DoH server address"));
    return;
  }
  auto w = std::make_shared<DialWalk>(
      DialWalk{&loop, &dialer, ctx, std::move(addrs), &cursor, std::move(h), cursor.load()});
  dialNext(w);
}

void dohClient::Impl::startDial(dohExchange* x) {
  const uint64_t dialId = nextDial++;
  x->dialId = dialId;
  std::shared_ptr<const dohRequestTarget> t = x->target;
  ++dialing[t->authority];
  dialDoH(*loop, *dialer, life.ctx, addrs, cursor, [this, dialId, t](Result<net::TcpSocket> s) {
    if (down) return;
    onDial(dialId, t->authority, t, std::move(s));
    pump();
  });
}

void dohClient::Impl::onDial(uint64_t dialId, const std::string& key,
                             std::shared_ptr<const dohRequestTarget> t,
                             Result<net::TcpSocket> sock) {
  if (!sock) {
    --dialing[key];
    failDial(key, dialId, sock.error());
    return;
  }
  auto session = tls->newSession(t->host);
  if (!session) {
    --dialing[key];
    failDial(key, dialId, session.error());
    return;
  }
  auto c = std::make_shared<dohConn>();
  c->dialId = dialId;
  c->key = key;
  c->target = std::move(t);
  c->sock = std::move(*sock);
  c->tls = std::move(*session);
  c->rbuf.resize(kReadBuffer);
  c->handshakeDeadline = Clock::now() + dohHandshakeLimit;
  conns.push_back(c);
  handshake(*c);  // the first flight
  startRead(c);
}

// A connection could not be made: the exchange it was made for fails, and so
// do those that waited for it to learn whether HTTP/2 is spoken.
void dohClient::Impl::failDial(const std::string& key, uint64_t dialId, const Error& why) {
  std::vector<dohExchange*> failing;
  for (dohExchange* x : pending) {
    if (x->dialId == dialId || (x->dialId == 0 && x->target->authority == key)) {
      failing.push_back(x);
    }
  }
  for (dohExchange* x : failing) finish(x, why);
}

void dohClient::Impl::startRead(const std::shared_ptr<dohConn>& c) {
  c->sock.readSome(c->rbuf, [this, c](Result<size_t> n) {
    if (down || c->dead) return;
    if (!n) {
      if (!n.error().is(ErrorKind::Eof)) {
        kill(*c, n.error());
        pump();
        return;
      }
      c->eof = true;
      c->tls->feedEof();
    } else {
      c->tls->feed(std::span<const uint8_t>(c->rbuf.data(), *n));
    }
    onRead(*c);
    if (!c->dead && !c->eof) startRead(c);
    pump();
  });
}

void dohClient::Impl::onRead(dohConn& c) {
  if (c.kind == dohConn::Kind::Handshake) {
    handshake(c);
  } else if (c.kind == dohConn::Kind::H2) {
    readH2(c);
  } else {
    readH1(c);
  }
}

void dohClient::Impl::handshake(dohConn& c) {
  auto done = c.tls->handshake();
  if (!done) {
    push(c.shared_from_this());  // an alert, when there is one
    kill(c, done.error());
    return;
  }
  if (!*done) return;  // the flight goes out with the next flush
  --dialing[c.key];
  c.idleSince = Clock::now();
  if (c.tls->alpn() == "h2") {
    knownH1[c.key] = false;
    c.kind = dohConn::Kind::H2;
    auto h2 = net::Http2ClientSession::create(kConnectionWindow);
    if (!h2) {
      kill(c, h2.error());
      return;
    }
    c.h2 = std::move(*h2);
    if (c.eof) kill(c, Error("unexpected EOF", ErrorKind::Eof));
  } else {
    knownH1[c.key] = true;
    c.kind = dohConn::Kind::H1;
    for (size_t i = 0; i < pending.size(); ++i) {
      if (pending[i]->dialId == c.dialId) {
        dohExchange* x = pending[i];
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
        x->dialId = 0;
        startH1(c, x);
        break;
      }
    }
    if (c.eof) readH1(c);
  }
}

void dohClient::Impl::readH2(dohConn& c) {
  for (;;) {
    auto n = c.tls->read(pbuf);
    if (!n) {
      if (n.error().is(ErrorKind::Eof)) {  // the server's close_notify: the end of the stream
        c.eof = true;
        break;
      }
      kill(c, n.error());
      return;
    }
    if (*n == 0) break;
    if (auto fed = c.h2->feed(std::span<const uint8_t>(pbuf.data(), *n)); !fed) {
      kill(c, fed.error());
      return;
    }
    if (c.dead) return;
  }
  if (c.eof) {
    kill(c, Error("unexpected EOF", ErrorKind::Eof));
  } else if (!c.h2->alive()) {
    kill(c, Error("http2: connection closed by the server", ErrorKind::Eof));
  }
}

void dohClient::Impl::readH1(dohConn& c) {
  for (;;) {
    auto n = c.tls->read(pbuf);
    if (!n) {
      if (n.error().is(ErrorKind::Eof)) {
        c.eof = true;
        break;
      }
      kill(c, n.error());
      return;
    }
    if (*n == 0) break;
    if (c.busy == nullptr) {  // an idle connection says something: it is done
      kill(c, Error("unexpected data on an idle connection"));
      return;
    }
    feedH1(c, pbuf.data(), *n);
    if (c.dead || c.busy == nullptr) return;
  }
  if (!c.eof) return;
  if (c.busy != nullptr && c.h1.endsAtEof()) {  // the end of the stream ends the body
    h1Done(c, false);
    return;
  }
  kill(c, Error("unexpected EOF", ErrorKind::Eof));
}

void dohClient::Impl::feedH1(dohConn& c, const uint8_t* p, size_t n) {
  dohExchange* x = c.busy;
  x->anyResponse = true;
  auto r = c.h1.feed(p, n, *x);
  if (!r) {
    kill(c, r.error());
  } else if (*r == net::Http1ResponseReader::Outcome::Done) {
    h1Done(c, c.h1.keepAlive());
  } else if (*r == net::Http1ResponseReader::Outcome::DoneNoReuse) {
    h1Done(c, false);
  }
}

// The exchange on c has its whole response (or all of it that is read).
void dohClient::Impl::h1Done(dohConn& c, bool reusable) {
  dohExchange* x = c.busy;
  c.busy = nullptr;
  --c.attached;
  x->conn = nullptr;
  if (reusable) {
    // Kept only while fewer than dohIdleConnections others are idle; the
    // count holds before the answer is given.
    long idle = 0;
    for (auto& o : conns) {
      if (o.get() != &c && !o->dead && o->kind == dohConn::Kind::H1 && o->busy == nullptr &&
          o->key == c.key) {
        ++idle;
      }
    }
    reusable = idle < dohIdleConnections;
  }
  if (reusable) {
    c.h1.reset();
    c.idleSince = Clock::now();
  } else {
    c.dead = true;
    c.sock.close();
  }
  finish(x, std::nullopt);
}

// False when the connection has no stream left for it.
bool dohClient::Impl::submitH2(dohConn& c, dohExchange* x) {
  const dohRequestTarget& t = *x->target;
  static const std::string post = "POST", https = "https", ua(dohUserAgent);
  const net::HttpHeaders headers = {
      {":method", post},
      {":scheme", https},
      {":authority", t.authority},
      {":path", t.path},
      {"content-type", kContentType},
      {"accept", kContentType},
      {"user-agent", ua},
      {"content-length", std::to_string(x->query.size())},
  };
  x->body = x->query;
  int32_t id = c.h2->submit(headers, x);
  if (id < 0) return false;  // stream identifiers used up: new exchanges go elsewhere
  x->conn = &c;
  x->stream = id;
  ++c.attached;
  return true;
}

void dohClient::Impl::startH1(dohConn& c, dohExchange* x) {
  const dohRequestTarget& t = *x->target;
  static const net::HttpHeaders headers = {
      {"Content-Type", kContentType},
      {"Accept", kContentType},
      {"User-Agent", std::string(dohUserAgent)},
  };
  c.out += net::http1Request("POST", t.path, t.authority, headers, x->query);
  c.h1.reset();
  c.busy = x;
  ++c.attached;
  x->conn = &c;
}

void dohClient::Impl::flush(const std::shared_ptr<dohConn>& c) {
  if (c->kind != dohConn::Kind::Handshake) {
    // The requests and frames waiting go out as one TLS write.
    if (c->kind == dohConn::Kind::H2 && c->wire.size() < kMaxOutput) {
      if (auto r = c->h2->takeOutput(c->out, kMaxOutput); !r) {
        kill(*c, r.error());
        return;
      }
    }
    if (!c->out.empty()) {
      auto w = c->tls->write(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c->out.data()), c->out.size()));
      if (!w) {
        kill(*c, w.error());
        return;
      }
      c->out.clear();
    }
  }
  push(c);
}

// Hands TLS's output to the socket: one write at a time, what gathers
// meanwhile goes in the next.
void dohClient::Impl::push(const std::shared_ptr<dohConn>& c) {
  c->tls->takeOutput(c->wire);
  if (c->writeBusy || c->wire.empty()) return;
  c->writing.swap(c->wire);
  c->wire.clear();
  c->writeBusy = true;
  c->sock.write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c->writing.data()),
                                         c->writing.size()),
                [this, c](Result<size_t> n) {
                  c->writeBusy = false;
                  c->writing.clear();
                  if (down || c->dead) return;
                  if (!n) {
                    kill(*c, n.error());
                    pump();
                    return;
                  }
                  push(c);
                });
}

// Ends the connection; its exchanges are sent again on another (once, when
// nothing of their response came) or fail with why.
void dohClient::Impl::kill(dohConn& c, const Error& why) {
  if (c.dead) return;
  c.dead = true;
  if (c.kind == dohConn::Kind::Handshake) {
    --dialing[c.key];
    failDial(c.key, c.dialId, why);
    return;
  }
  std::vector<dohExchange*> on;
  for (dohExchange* x : live) {
    if (x->conn == &c) on.push_back(x);
  }
  for (dohExchange* x : on) {
    x->conn = nullptr;
    x->stream = -1;
    if (!x->anyResponse && !x->headersDone && x->attempts + 1 < 2) {
      requeue(x);
    } else {
      finish(x, why);
    }
  }
  c.busy = nullptr;
  c.attached = 0;
}

}  // namespace vantik
