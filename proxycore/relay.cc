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

namespace {
std::span<uint8_t> relayScratch() {
  thread_local std::vector<uint8_t> scratch(Relay::kBuffer);
  return scratch;
}
}  // namespace

void Relay::pump(int from) {
  if (finished_) return;
  Direction& d = dir_[from];
  Stream& src = *s_[from];
  Stream& dst = *s_[1 - from];
  auto fail = [&](const Error& e) {
    src.reset();
    dst.reset();
    finish(e);
  };
  for (;;) {
    if (d.pos < d.held.size()) {
      auto n = dst.write(std::span(d.held).subspan(d.pos));
      if (!n.ok()) return fail(n.error());
      if (*n == 0) return;  // dst's onWritable pumps this direction again
      d.pos += *n;
      moved_ = true;
      if (d.pos < d.held.size()) continue;
      std::vector<uint8_t>().swap(d.held);
      d.pos = 0;
    }
    if (d.ended) return;
    if (std::span<const uint8_t> in = src.peek(); in.size() >= kMinInPlace) {
      auto w = dst.write(in);
      if (!w.ok()) return fail(w.error());
      if (*w == 0) return;  // dst's onWritable pumps this direction again
      src.consume(*w);
      moved_ = true;
      continue;
    }
    auto buf = relayScratch();
    auto n = src.read(buf);
    if (!n.ok()) {
      if (n.error().is(ErrorKind::Eof)) {
        d.ended = true;
        dst.shutdownWrite();
        const Direction& o = dir_[1 - from];
        if (o.ended && o.pos == o.held.size()) {
          for (auto& s : s_) s->close();
          finish(success());
        }
        return;
      }
      return fail(n.error());
    }
    if (*n == 0) return;
    moved_ = true;
    auto w = dst.write(buf.first(*n));
    if (!w.ok()) return fail(w.error());
    if (*w < *n) {
      d.held.assign(buf.begin() + static_cast<ptrdiff_t>(*w),
                    buf.begin() + static_cast<ptrdiff_t>(*n));
      d.pos = 0;
      return;  // dst's onWritable pumps this direction again
    }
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
