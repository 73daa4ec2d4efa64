#include "base/context.h"
#include "base/threadname.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace vantik {

// ---- Signal ----

struct Signal::State {
  std::mutex mu;
  std::condition_variable cv;
  bool raised = false;
  uint64_t nextToken = 1;
  std::map<uint64_t, std::function<void()>> subs;
};

Signal::Signal() : s_(std::make_shared<State>()) {}

bool Signal::raise() const {
  // A waiter that wakes may drop the last other handle, even this one, before
  // the notification below is done: the state is held until then.
  std::shared_ptr<State> s = s_;
  std::map<uint64_t, std::function<void()>> subs;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->raised) return false;
    s->raised = true;
    subs.swap(s->subs);
  }
  s->cv.notify_all();
  for (auto& [token, fn] : subs) fn();
  return true;
}

bool Signal::raised() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->raised;
}

void Signal::wait() const {
  std::unique_lock<std::mutex> lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->raised; });
}

bool Signal::waitFor(Duration d) const { return waitUntil(Clock::now() + d); }

bool Signal::waitUntil(TimePoint t) const {
  std::unique_lock<std::mutex> lock(s_->mu);
  return s_->cv.wait_until(lock, t, [&] { return s_->raised; });
}

uint64_t Signal::subscribe(std::function<void()> fn) const {
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (!s_->raised) {
      uint64_t token = s_->nextToken++;
      s_->subs.emplace(token, std::move(fn));
      return token;
    }
  }
  fn();
  return 0;
}

void Signal::unsubscribe(uint64_t token) const {
  if (token == 0) return;
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->subs.erase(token);
}

int waitAny(const std::vector<Signal>& signals, std::optional<TimePoint> deadline) {
  auto lowestRaised = [&]() -> int {
    for (size_t i = 0; i < signals.size(); ++i) {
      if (signals[i].raised()) return static_cast<int>(i);
    }
    return -1;
  };
  if (int i = lowestRaised(); i >= 0) return i;
  if (signals.size() == 1) {
    if (deadline) return signals[0].waitUntil(*deadline) ? 0 : -1;
    signals[0].wait();
    return 0;
  }

  struct Notifier {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
  };
  auto n = std::make_shared<Notifier>();
  std::vector<uint64_t> tokens;
  tokens.reserve(signals.size());
  for (const auto& s : signals) {
    tokens.push_back(s.subscribe([n] {
      {
        std::lock_guard<std::mutex> lock(n->mu);
        n->fired = true;
      }
      n->cv.notify_all();
    }));
  }
  {
    std::unique_lock<std::mutex> lock(n->mu);
    if (deadline) {
      n->cv.wait_until(lock, *deadline, [&] { return n->fired; });
    } else {
      n->cv.wait(lock, [&] { return n->fired; });
    }
  }
  for (size_t i = 0; i < signals.size(); ++i) signals[i].unsubscribe(tokens[i]);
  return lowestRaised();
}

// ---- Context ----

struct Context::State {
  Signal done;
  bool cancellable = true;
  std::optional<TimePoint> deadline;

  std::mutex mu;
  std::optional<Error> err;
  // Subscription on the parent's done signal, removed when this context ends.
  std::optional<Signal> parentDone;
  uint64_t parentToken = 0;
  uint64_t timerId = 0;
};

struct ContextAccess {
  static const std::shared_ptr<Context::State>& state(const Context& c) { return c.s_; }
  static Context make(std::shared_ptr<Context::State> s) { return Context(std::move(s)); }
};

namespace {

using StatePtr = std::shared_ptr<Context::State>;
void cancelState(const StatePtr& s, Error why);

// One process-wide thread that cancels contexts whose deadline has passed.
class DeadlineTimers {
 public:
  static DeadlineTimers& get() {
    static DeadlineTimers* t = new DeadlineTimers();  // lives for the whole process
    return *t;
  }

  // 0 when the timer thread cannot be started: then nothing would ever
  // enforce the deadline.
  uint64_t add(TimePoint when, const StatePtr& s) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_) {
      try {
        std::thread([this] {
          nameThisThread("deadline timer");
          run();
        }).detach();
      } catch (const std::system_error&) {
        return 0;  // a later deadline tries again
      }
      started_ = true;
    }
    uint64_t id = nextId_++;
    bool earliest = timers_.empty() || when < timers_.begin()->first.first;
    timers_.emplace(std::make_pair(when, id), std::weak_ptr<Context::State>(s));
    if (earliest) cv_.notify_one();
    return id;
  }

  void remove(TimePoint when, uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    timers_.erase(std::make_pair(when, id));
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = timers_.begin();
      if (Clock::now() < first->first.first) {
        // A copy: the node may be erased while the lock is released.
        const TimePoint when = first->first.first;
        cv_.wait_until(lock, when);
        continue;
      }
      auto weak = first->second;
      timers_.erase(first);
      lock.unlock();
      if (auto s = weak.lock()) {
        cancelState(s, Error("context deadline exceeded", ErrorKind::DeadlineExceeded));
      }
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<TimePoint, uint64_t>, std::weak_ptr<Context::State>> timers_;
  uint64_t nextId_ = 1;
  bool started_ = false;
};

void cancelState(const StatePtr& s, Error why) {
  std::optional<Signal> parentDone;
  uint64_t parentToken = 0;
  uint64_t timerId = 0;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->err) return;
    s->err = std::move(why);
    parentDone.swap(s->parentDone);
    parentToken = s->parentToken;
    timerId = s->timerId;
  }
  if (parentDone) parentDone->unsubscribe(parentToken);
  if (timerId != 0) DeadlineTimers::get().remove(*s->deadline, timerId);
  s->done.raise();
}

CancelableContext derive(const Context& parent, std::optional<TimePoint> deadline) {
  const StatePtr& p = ContextAccess::state(parent);
  auto s = std::make_shared<Context::State>();
  s->deadline = p->deadline;
  if (deadline && (!s->deadline || *deadline < *s->deadline)) s->deadline = deadline;

  if (p->cancellable) {
    std::weak_ptr<Context::State> weak = s;
    // Register before the parent may fire; if it already has, this cancels at once.
    uint64_t token = p->done.subscribe([weak, p] {
      if (auto c = weak.lock()) {
        std::optional<Error> why;
        {
          std::lock_guard<std::mutex> lock(p->mu);
          why = p->err;
        }
        cancelState(c, why ? *why : Error("context canceled", ErrorKind::Cancelled));
      }
    });
    std::lock_guard<std::mutex> lock(s->mu);
    if (!s->err && token != 0) {
      s->parentDone = p->done;
      s->parentToken = token;
    }
  }
  if (s->deadline && !s->done.raised()) {
    if (Clock::now() >= *s->deadline) {
      cancelState(s, Error("context deadline exceeded", ErrorKind::DeadlineExceeded));
    } else {
      uint64_t id = DeadlineTimers::get().add(*s->deadline, s);
      if (id == 0) {
        // A deadline that cannot be kept ends the context at once rather
        // than never.
        cancelState(s,
                    Error("cannot start the deadline timer thread", ErrorKind::DeadlineExceeded));
      } else {
        std::unique_lock<std::mutex> lock(s->mu);
        if (s->err) {
          lock.unlock();
          DeadlineTimers::get().remove(*s->deadline, id);
        } else {
          s->timerId = id;
        }
      }
    }
  }
  std::weak_ptr<Context::State> weak = s;
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) cancelState(c, Error("context canceled", ErrorKind::Cancelled));
  };
  return CancelableContext{ContextAccess::make(s), std::move(cancel)};
}

}  // namespace

Context::Context(std::shared_ptr<State> s) : s_(std::move(s)), done_(s_->done) {}

Context Context::background() {
  static const std::shared_ptr<State> root = [] {
    auto s = std::make_shared<State>();
    s->cancellable = false;
    return s;
  }();
  return Context(root);
}

std::optional<Error> Context::err() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->err;
}

std::optional<TimePoint> Context::deadline() const { return s_->deadline; }

CancelableContext withCancel(const Context& parent) { return derive(parent, std::nullopt); }

CancelableContext withDeadline(const Context& parent, TimePoint deadline) {
  return derive(parent, deadline);
}

CancelableContext withTimeout(const Context& parent, Duration d) {
  return derive(parent, Clock::now() + d);
}

bool sleepCtx(const Context& ctx, Duration d) { return !ctx.done().waitFor(d); }

}  // namespace vantik
