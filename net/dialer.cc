#include "net/dialer.h"

#include "base/url.h"
#include "net/asio.h"
#include "platform/tcpdial.h"

namespace vantik::net {

namespace {

std::string addrText(const IPAddr& addr, uint16_t port) {
  return joinHostPort(addr.toString(), std::to_string(port));
}

// One connect in progress: it ends once, by the connect's outcome, the time
// limit or the context, whichever comes first.
struct DialOp : std::enable_shared_from_this<DialOp> {
  DialOp(EventLoop& loop, std::string what)
      : sock(ioOf(loop)), timer(ioOf(loop)), what(std::move(what)) {}
  asio::ip::tcp::socket sock;
  asio::steady_timer timer;
  ContextWatch watch;
  std::string what;
  DialHandler h;
  std::optional<Error> cut;  // why the connect was cut short
  bool done = false;

  void end(Result<TcpSocket> r) {
    if (done) return;
    done = true;
    timer.cancel();
    watch.reset();
    DialHandler fn = std::move(h);
    fn(std::move(r));
  }
  // Cuts the connect short: its handler ends the dial with why.
  void cutShort(Error why) {
    if (done || cut) return;
    cut = std::move(why);
    asio::error_code ignored;
    sock.close(ignored);
  }
};

Error dialError(const std::string& what, const Error& why) {
  Error e("dial tcp " + what + ": " + why.message(), why.kind(), why.code());
  return e;
}

}  // namespace

void SystemDialer::dial(EventLoop& loop, const Context& ctx, const IPAddr& addr, uint16_t port,
                        Duration timeout, DialHandler h) {
  auto op = std::make_shared<DialOp>(loop, addrText(addr, port));
  op->h = std::move(h);
  if (auto why = ctx.err()) {
    op->end(dialError(op->what, *why));
    return;
  }
  const asio::ip::tcp::endpoint ep(asioAddress(addr), port);
  asio::error_code ec;
  op->sock.open(ep.protocol(), ec);
  if (ec) {
    op->end(dialError(op->what, errorOf(ec, "socket")));
    return;
  }
  if (!iface_.empty()) {
    auto bound = platform::bindSocketToInterface(
        static_cast<platform::NativeSocket>(op->sock.native_handle()), addr.is6(), iface_);
    if (!bound) {
      op->sock.close(ec);
      op->end(dialError(op->what, bound.error()));
      return;
    }
  }
  op->timer.expires_after(timeout);
  op->timer.async_wait([op](const asio::error_code& e) {
    if (!e) op->cutShort(Error("i/o timeout", ErrorKind::Timeout));
  });
  op->watch = ContextWatch(loop, ctx, [op, ctx] {
    op->cutShort(ctx.err().value_or(Error("context canceled", ErrorKind::Cancelled)));
  });
  op->sock.async_connect(ep, [op](const asio::error_code& e) {
    if (op->cut) {
      op->end(dialError(op->what, *op->cut));
      return;
    }
    if (e) {
      op->end(dialError(op->what, errorOf(e, "connect")));
      return;
    }
    asio::error_code ignored;
    op->sock.set_option(asio::ip::tcp::no_delay(true), ignored);
    op->end(TcpSocket(std::make_unique<TcpSocket::Impl>(std::move(op->sock))));
  });
}

// ---- FakeDialer ----

void FakeDialer::refuse(const std::string& addrPort, Error why) {
  MutexLock lock(mu_);
  Step s;
  s.kind = Step::Kind::Refuse;
  s.err = std::move(why);
  script_[addrPort] = s;
}

void FakeDialer::hang(const std::string& addrPort) {
  MutexLock lock(mu_);
  Step s;
  s.kind = Step::Kind::Hang;
  script_[addrPort] = s;
}

void FakeDialer::redirect(const std::string& addrPort, const IPAddr& to, uint16_t toPort) {
  MutexLock lock(mu_);
  Step s;
  s.kind = Step::Kind::Redirect;
  s.to = to;
  s.toPort = toPort;
  script_[addrPort] = s;
}

void FakeDialer::clear(const std::string& addrPort) {
  MutexLock lock(mu_);
  script_.erase(addrPort);
}

std::vector<std::string> FakeDialer::dials() const {
  MutexLock lock(mu_);
  return dials_;
}

void FakeDialer::dial(EventLoop& loop, const Context& ctx, const IPAddr& addr, uint16_t port,
                      Duration timeout, DialHandler h) {
  const std::string key = addrText(addr, port);
  std::optional<Step> step;
  {
    MutexLock lock(mu_);
    dials_.push_back(key);
    if (auto it = script_.find(key); it != script_.end()) step = it->second;
  }
  if (!step) {
    real_.dial(loop, ctx, addr, port, timeout, std::move(h));
    return;
  }
  switch (step->kind) {
    case Step::Kind::Refuse: {
      Error e = dialError(key, step->err);
      loop.post([h = std::move(h), e] { h(e); });
      return;
    }
    case Step::Kind::Hang: {
      // Ends only by the time limit or the context, as a silent peer does.
      auto op = std::make_shared<DialOp>(loop, key);
      op->h = std::move(h);
      op->timer.expires_after(timeout);
      op->timer.async_wait([op](const asio::error_code& e) {
        if (!e) op->end(dialError(op->what, Error("i/o timeout", ErrorKind::Timeout)));
      });
      op->watch = ContextWatch(loop, ctx, [op, ctx] {
        op->end(dialError(op->what,
                          ctx.err().value_or(Error("context canceled", ErrorKind::Cancelled))));
      });
      return;
    }
    case Step::Kind::Redirect:
      real_.dial(loop, ctx, step->to, step->toPort, timeout, std::move(h));
      return;
  }
}

}  // namespace vantik::net
