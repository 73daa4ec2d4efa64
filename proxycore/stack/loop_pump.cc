#include "proxycore/stack/loop_pump.h"

#include "proxycore/stack/tun_pump.h"

namespace vantik::proxycore {

LoopTunPump::LoopTunPump(net::EventLoop& loop, platform::TunSession& session)
    : loop_(loop), session_(session), timer_(loop) {}

Result<std::unique_ptr<LoopTunPump>> LoopTunPump::start(net::EventLoop& loop,
                                                        platform::TunSession& session,
                                                        platform::NativeWaitHandle readable,
                                                        StackOptions options,
                                                        FlowAcceptor& acceptor) {
  std::unique_ptr<LoopTunPump> p(new LoopTunPump(loop, session));
  LoopTunPump* self = p.get();
  std::weak_ptr<bool> alive = p->alive_;
  // Notifications due outside a pass: one flush, posted.
  options.wakeup = [self, alive] {
    if (alive.expired() || self->flushPosted_) return;
    self->flushPosted_ = true;
    self->loop_.post([self, alive] {
      if (alive.expired()) return;
      self->flushPosted_ = false;
      self->stack_->flush();
      self->armTimer();
    });
  };
  auto s = session.segmentOffload()
               ? Stack::createOffloaded(options, acceptor, tunOffloadOutput(session))
               : Stack::create(options, acceptor, tunOutput(session));
  if (!s) return s.error();
  p->stack_ = std::move(*s);
  auto w = net::ReadWaiter::open(loop, readable);
  if (!w) return w.error();
  p->waiter_ = std::move(*w);
  p->pass();  // packets that came before the waiter
  if (!p->error_) p->arm();
  return p;
}

LoopTunPump::~LoopTunPump() {
  *alive_ = false;
  alive_.reset();
  if (waiter_) waiter_->cancel();
  timer_.cancel();
  waiter_.reset();
  stack_.reset();
}

void LoopTunPump::arm() {
  std::weak_ptr<bool> alive = alive_;
  waiter_->wait([this, alive](Result<void> r) {
    if (alive.expired()) return;
    onReadable(std::move(r));
  });
}

void LoopTunPump::onReadable(Result<void> r) {
  if (!r) {
    if (!r.error().is(ErrorKind::Cancelled)) error_ = r.error();
    return;
  }
  pass();
  if (!error_) arm();
}

void LoopTunPump::pass() {
  auto n = pumpOnce(session_, *stack_);
  if (!n) {
    error_ = n.error();
    timer_.cancel();
    return;
  }
  armTimer();
}

void LoopTunPump::armTimer() {
  auto next = stack_->nextPoll();
  if (!next) {
    // Nothing open: no timer runs until the next packet.
    if (timerAt_) timer_.cancel();
    timerAt_.reset();
    return;
  }
  if (timerAt_ && *timerAt_ == *next) return;
  timerAt_ = next;
  std::weak_ptr<bool> alive = alive_;
  timer_.at(*next, [this, alive](Result<void> r) {
    if (alive.expired() || !r) return;
    timerAt_.reset();
    stack_->poll(Clock::now());
    armTimer();
  });
}

}  // namespace vantik::proxycore
