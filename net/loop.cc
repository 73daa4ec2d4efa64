#include "net/loop.h"

#include "base/threadname.h"

#include <atomic>
#include <system_error>
#include <thread>

#include "net/asio.h"

namespace vantik::net {

Error errorOf(const asio::error_code& ec, std::string_view what) {
  std::string msg(what);
  if (!msg.empty()) msg += ": ";
  if (ec == asio::error::operation_aborted) {
    return Error(msg + "operation cancelled", ErrorKind::Cancelled, ec.value());
  }
  if (ec == asio::error::eof) return Error(msg + "EOF", ErrorKind::Eof);
  if (ec == asio::error::timed_out) {
    return Error(msg + ec.message(), ErrorKind::Timeout, ec.value());
  }
  return Error(msg + ec.message(), ErrorKind::None, ec.value());
}

// ---- EventLoop ----

EventLoop::EventLoop() : impl_(std::make_unique<Impl>()) {}
EventLoop::~EventLoop() = default;

Result<void> EventLoop::run(const Context& ctx) {
  ContextWatch watch(*this, ctx, [this] { impl_->io.stop(); });
  // Keeps run() going while no work is queued.
  auto guard = asio::make_work_guard(impl_->io);
  impl_->runner.store(std::this_thread::get_id());
  Result<void> out = success();
  try {
    impl_->io.restart();
    impl_->io.run();
  } catch (const std::system_error& e) {
    out = Error(std::string("event loop: ") + e.what(), ErrorKind::None, e.code().value());
  } catch (const std::exception& e) {
    out = Error(std::string("event loop: ") + e.what());
  }
  impl_->runner.store(std::thread::id{});
  return out;
}

void EventLoop::post(std::function<void()> fn) { asio::post(impl_->io, std::move(fn)); }

void EventLoop::stop() { impl_->io.stop(); }

bool EventLoop::onLoopThread() const { return impl_->runner.load() == std::this_thread::get_id(); }

// ---- LoopThread ----

struct LoopThread::Runner {
  std::thread thread;
};

Result<std::unique_ptr<LoopThread>> LoopThread::start() {
  std::unique_ptr<LoopThread> t(new LoopThread());
  t->runner_ = std::make_unique<Runner>();
  LoopThread* self = t.get();
  try {
    t->runner_->thread = std::thread([self] {
      nameThisThread("event loop");
      // A stop() that came before run() began is not lost: run() returns at
      // once on a stopped loop only after restart, so the loop checks here.
      (void)self->loop_.run();
    });
  } catch (const std::system_error& e) {
    return Error(std::string("event loop thread: ") + e.what(), ErrorKind::None, e.code().value());
  }
  return t;
}

LoopThread::~LoopThread() { stop(); }

void LoopThread::stop() {
  if (!runner_ || !runner_->thread.joinable()) return;
  // Posted, so that a stop before the thread has entered run() still ends it.
  loop_.post([this] { loop_.stop(); });
  runner_->thread.join();
}

// ---- Timer ----

struct Timer::Impl {
  explicit Impl(EventLoop& loop) : timer(ioOf(loop)) {}
  asio::steady_timer timer;
};

Timer::Timer(EventLoop& loop) : impl_(std::make_unique<Impl>(loop)) {}
Timer::~Timer() { cancel(); }

void Timer::at(TimePoint when, std::function<void(Result<void>)> fn) {
  impl_->timer.expires_at(when);
  impl_->timer.async_wait([fn = std::move(fn)](const asio::error_code& ec) {
    if (ec) {
      fn(errorOf(ec, "timer"));
    } else {
      fn(success());
    }
  });
}

void Timer::cancel() { impl_->timer.cancel(); }

// ---- ContextWatch ----

struct ContextWatch::State {
  EventLoop* loop = nullptr;
  std::function<void()> fn;
  std::atomic<bool> active{true};
};

ContextWatch::ContextWatch(EventLoop& loop, const Context& ctx, std::function<void()> fn)
    : st_(std::make_shared<State>()), ctx_(ctx) {
  st_->loop = &loop;
  st_->fn = std::move(fn);
  std::weak_ptr<State> weak = st_;
  token_ = ctx.done().subscribe([weak] {
    auto st = weak.lock();
    if (!st || !st->active.load()) return;
    st->loop->post([st] {
      if (st->active.exchange(false)) st->fn();
    });
  });
}

ContextWatch::~ContextWatch() { reset(); }

ContextWatch::ContextWatch(ContextWatch&& o) noexcept
    : st_(std::move(o.st_)), ctx_(o.ctx_), token_(o.token_) {
  o.token_ = 0;
}

ContextWatch& ContextWatch::operator=(ContextWatch&& o) noexcept {
  if (this != &o) {
    reset();
    st_ = std::move(o.st_);
    ctx_ = o.ctx_;
    token_ = o.token_;
    o.token_ = 0;
  }
  return *this;
}

void ContextWatch::reset() {
  if (!st_) return;
  st_->active.store(false);
  if (ctx_) ctx_->done().unsubscribe(token_);
  ctx_.reset();
  st_.reset();
  token_ = 0;
}

}  // namespace vantik::net
