#include "proxycore/relay.h"

#include <utility>

namespace vantik::proxycore {

Relay::Relay(net::EventLoop& loop, std::unique_ptr<Stream> a, std::unique_ptr<Stream> b,
             Duration idle, std::function<void(Result<void>)> done)
    : loop_(loop),
      s_{std::move(a), std::move(b)},
      idle_(idle),
      timer_(loop),
      done_(std::move(done)) {
  for (int i = 0; i < 2; ++i) {
    side_[i].relay = this;
    side_[i].index = i;
    s_[i]->setHandler(&side_[i]);
  }
  armIdle();
  // Bytes may already be waiting on either side.
  auto alive = alive_;
  loop_.post([this, alive] {
    if (!*alive) return;
    pump(0);
    if (*alive) pump(1);
  });
}

Relay::~Relay() {
  *alive_ = false;
  timer_.cancel();
  for (auto& s : s_) {
    s->setHandler(nullptr);
    s->close();
  }
}

void Relay::armIdle() {
  timer_.after(idle_, [this, alive = alive_](Result<void> r) {
    if (!r.ok() || !*alive || finished_) return;
    if (moved_) {
      moved_ = false;
      return armIdle();
    }
    for (auto& s : s_) s->close();
    finish(Error("idle", ErrorKind::Timeout));
  });
}

void Relay::pump(int from) {
  if (finished_) return;
  Direction& d = dir_[from];
  Stream& src = *s_[from];
  Stream& dst = *s_[1 - from];
  for (;;) {
    if (d.pos < d.len) {
      auto n = dst.write(std::span(d.buf).subspan(d.pos, d.len - d.pos));
      if (!n.ok()) {
        src.reset();
        dst.reset();
        return finish(n.error());
      }
      if (*n == 0) return;  // dst's onWritable pumps this direction again
      d.pos += *n;
      moved_ = true;
      continue;
    }
    if (d.ended) return;
    auto n = src.read(d.buf);
    if (!n.ok()) {
      if (n.error().is(ErrorKind::Eof)) {
        d.ended = true;
        dst.shutdownWrite();
        if (dir_[1 - from].ended && dir_[1 - from].pos == dir_[1 - from].len) {
          for (auto& s : s_) s->close();
          finish(success());
        }
        return;
      }
      dst.reset();
      src.reset();
      return finish(n.error());
    }
    if (*n == 0) return;
    d.len = *n;
    d.pos = 0;
    moved_ = true;
  }
}

void Relay::finish(Result<void> outcome) {
  if (finished_) return;
  finished_ = true;
  timer_.cancel();
  loop_.post([done = done_, outcome = std::move(outcome), alive = alive_] {
    if (*alive && done) done(outcome);
  });
}

}  // namespace vantik::proxycore
