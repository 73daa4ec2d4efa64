// The connection manager: connection state, connect, disconnect, DoH updates,
// tear-down and the supervision of a proxied tunnel.
#include "engine/manager.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "base/threadsafety.h"
#include "engine/adapter.h"
#include "engine/corechild.h"
#include "engine/coreconfig.h"
#include "engine/log.h"
#include "engine/nrpt.h"
#include "engine/routes.h"
#include "engine/sign.h"
#include "platform/resolve.h"
#include "platform/thread.h"

namespace vantik {

namespace {

constexpr const char* kDisconnected = "disconnected";
constexpr const char* kConnecting = "connecting";
constexpr const char* kConnected = "connected";
constexpr const char* kFailed = "failed";

constexpr size_t kMaxNameBytes = 100;

constexpr const char* kBadDoH = "The DNS server address is invalid.";
constexpr const char* kNetworkChanged = "The network changed. Reconnecting\u2026";
constexpr const char* kCoreStopped = "The VPN engine stopped. Reconnecting may help.";
constexpr const char* kNoTask = "The VPN service couldn't start the connection. Try again.";

// Whether the URL begins with "https://" in any letter case.
bool hasHTTPSScheme(std::string_view url) { return toLowerAscii(url.substr(0, 8)) == "https://"; }

}  // namespace

ManagerHooks defaultManagerHooks() {
  ManagerHooks h;
  h.startCore = [](Manager&, const Context&, serverKey&,
                   const std::vector<std::string>&) -> Result<void> {
    return Error("Proxied connections aren't available in this build.");
  };
  h.startDNS = [](Manager&, const Context&, const std::string&,
                  const std::vector<std::string>&) -> Result<void> {
    return Error("DNS-only mode isn't available in this build.");
  };
  h.bypassMatchers = [](const std::vector<std::string>& bypass) { return bypass; };
  h.removeNRPT = [] {};
  h.clearAdapter = [](const std::string&) {};
  h.defaultInterface = [] { return std::string(); };
  h.adapterExists = [](const std::string&) { return false; };
  h.verifySigned = [](std::string_view kind, std::string_view value, int64_t expires,
                      std::string_view sig, int64_t nowUnix) {
    return vantik::verifySigned(kind, value, expires, sig, nowUnix);
  };
  h.nowUnix = [] {
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
  };
  return h;
}

struct Manager::Impl {
  explicit Impl(Manager& m, ManagerHooks h) : self(m), hooks(std::move(h)) {}

  Manager& self;
  ManagerHooks hooks;

  Mutex opMu ACQUIRED_BEFORE(mu);  // a whole bring-up or tear-down
  Mutex mu;                        // the fields below; short steps only
  std::string state GUARDED_BY(mu) = kDisconnected;
  std::string protocol GUARDED_BY(mu);
  std::string name GUARDED_BY(mu);
  std::string lastErr GUARDED_BY(mu);
  int64_t since GUARDED_BY(mu) = 0;  // Unix seconds
  CancelFunc cancel GUARDED_BY(mu);  // of the latest accepted connect attempt; empty when none
  std::shared_ptr<coreProc> core GUARDED_BY(mu);
  std::string adapter GUARDED_BY(mu);
  std::string lastAdapter GUARDED_BY(mu);
  std::shared_ptr<dohForwarder> dns GUARDED_BY(mu);
  // Bumped by every accepted connect and every disconnect, so that a watcher
  // can tell whether a newer request has taken over since it looked.
  uint64_t generation GUARDED_BY(mu) = 0;
  // The generations of the accepted bring-ups and disconnects that have not
  // had their turn at opMu yet, or hold it: they take it in this order, the
  // order in which they were accepted.
  std::set<uint64_t> queued GUARDED_BY(mu);
  std::condition_variable turnDone;  // with mu: the first of `queued` has ended

  Signal stopping;  // raised by the destructor: watchers end

  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  Mutex tasksMu;  // a leaf: nothing is taken or waited for under it
  std::list<Task> tasks GUARDED_BY(tasksMu);

  // Joins the tasks that have finished their work.
  void reap() {
    std::list<Task> done;
    {
      MutexLock lock(tasksMu);
      for (auto it = tasks.begin(); it != tasks.end();) {
        auto next = std::next(it);
        if (it->finished->load()) done.splice(done.end(), tasks, it);
        it = next;
      }
    }
    for (auto& t : done) t.thread.join();
  }

  // Starts fn on a thread of its own; false when no thread could be created.
  bool startTask(std::function<void()> fn) {
    reap();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    MutexLock lock(tasksMu);
    try {
      std::thread t([fn = std::move(fn), finished] {
        platform::setThreadName("manager task");
        fn();
        finished->store(true);
      });
      tasks.push_back(Task{std::move(t), finished});
    } catch (const std::system_error& e) {
      logf("manager: couldn't start a task: %s", e.what());
      return false;
    }
    return true;
  }

  void joinTasks() {
    const auto me = std::this_thread::get_id();
    std::list<Task> own;  // the caller itself, when misused from a task
    for (;;) {
      std::list<Task> batch;
      {
        MutexLock lock(tasksMu);
        batch.swap(tasks);
      }
      for (auto it = batch.begin(); it != batch.end();) {
        auto next = std::next(it);
        if (it->thread.get_id() == me) own.splice(own.end(), batch, it);
        it = next;
      }
      if (batch.empty()) break;
      for (auto& t : batch) t.thread.join();
    }
    MutexLock lock(tasksMu);
    tasks.splice(tasks.end(), own);
  }

  // Waits until every request accepted before this one (of this generation)
  // has had its turn at opMu; ends the turn when it goes out of scope.
  class Turn {
   public:
    Turn(Impl& im, uint64_t gen) : im_(im), gen_(gen) {
      MutexLock lock(im_.mu);
      while (*im_.queued.begin() != gen_) lock.wait(im_.turnDone);
    }
    ~Turn() { im_.endTurn(gen_); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    Impl& im_;
    uint64_t gen_;
  };

  void endTurn(uint64_t gen) {
    {
      MutexLock lock(mu);
      queued.erase(gen);
    }
    turnDone.notify_all();
  }

  // Sets state and lastErr; "connected" also records the time. mu held.
  void setStateLocked(const std::string& s, const std::string& msg) REQUIRES(mu) {
    state = s;
    lastErr = msg;
    if (s == kConnected) since = hooks.nowUnix();
  }

  void setState(const std::string& s, const std::string& msg) {
    MutexLock lock(mu);
    setStateLocked(s, msg);
  }

  // Removes everything of the current connection. opMu held.
  void tearDown() REQUIRES(opMu) {
    hooks.removeNRPT();
    std::shared_ptr<coreProc> c;
    std::shared_ptr<dohForwarder> d;
    std::string a;
    {
      MutexLock lock(mu);
      c = std::move(core);
      d = std::move(dns);
      a = std::move(adapter);
      core.reset();
      dns.reset();
      adapter.clear();
    }
    if (d) d->close();
    if (c) c->stop();
    if (!a.empty()) hooks.clearAdapter(a);
  }

  // The bring-up task of one accepted connect.
  void bringUp(const Context& ctx, uint64_t gen, std::optional<serverKey> key, const request& req) {
    Turn turn(*this, gen);
    MutexLock op(opMu);
    if (ctx.cancelled()) return;  // a newer connect or a disconnect has taken over
    tearDown();

    Result<void> r = key ? hooks.startCore(self, ctx, *key, hooks.bypassMatchers(req.Bypass))
                         : hooks.startDNS(self, ctx, req.DoH, req.IPs);

    if (r.ok()) {
      {
        // Checked under mu, where a newer connect cancels: a superseded
        // attempt never shows as "connected". (The log's lock is a leaf.)
        MutexLock lock(mu);
        if (ctx.cancelled()) {
          // torn down below
        } else if (key && (!core || core->done().raised())) {
          // The child ended before the tunnel was reported up (its watcher,
          // seeing "connecting", left the state alone): the attempt fails.
          r = Error(kCoreStopped);
        } else {
          logf("%s: connected", req.Protocol);
          setStateLocked(kConnected, "");
          return;
        }
      }
      if (r.ok()) {
        tearDown();
        return;
      }
    }
    if (ctx.cancelled()) return;  // whoever cancelled sets the state
    logf("%s: connect failed: %v", req.Protocol, r.error());
    tearDown();
    MutexLock lock(mu);
    if (!ctx.cancelled()) setStateLocked(kFailed, r.error().message());
  }

  // Ends when the child ends; acts only on the child that is still current.
  void watchCore(const std::shared_ptr<coreProc>& c) {
    if (waitAny({c->done(), stopping}) != 0) return;
    bool wasConnected;
    uint64_t gen;
    {
      MutexLock lock(mu);
      if (core != c) return;  // a tear-down took it out and stopped it
      core.reset();
      wasConnected = state == kConnected;
      gen = generation;
    }
    logf("core: the VPN engine process ended unexpectedly");

    // A connect or disconnect accepted since then tears down on its own; its
    // rule and adapter must not be touched from here.
    auto current = [&] {
      MutexLock lock(mu);
      return generation == gen;
    };
    if (!current()) return;
    hooks.removeNRPT();
    std::string a;
    {
      MutexLock lock(mu);
      if (generation != gen) return;
      a = adapter;  // stays recorded: the next tear-down clears it again
    }
    if (!a.empty()) hooks.clearAdapter(a);
    if (!wasConnected) return;
    MutexLock lock(mu);
    if (generation == gen) setStateLocked(kFailed, kCoreStopped);
  }

  // Watches the default interface of a connection with a bypass list until its
  // child ends or the interface changes once.
  void watchNetwork(const std::shared_ptr<coreProc>& c, const std::string& iface) {
    const Duration period = hooks.networkPollInterval;
    TimePoint next = Clock::now() + period;
    for (;;) {
      if (waitAny({c->done(), stopping}, next) >= 0) return;
      next += period;
      if (const auto now = Clock::now(); next <= now) next = now + period;
      std::string cur = hooks.defaultInterface();
      if (cur.empty() || cur == iface) continue;
      MutexLock lock(mu);
      if (core == c && state == kConnected) {
        logf("network changed (%q -> %q): reconnect needed for the bypassed apps", iface, cur);
        setStateLocked(kFailed, kNetworkChanged);
      }
      return;
    }
  }
};

Manager::Manager(ManagerHooks hooks) {
  ManagerHooks d = defaultManagerHooks();
  if (!hooks.startCore) hooks.startCore = std::move(d.startCore);
  if (!hooks.startDNS) hooks.startDNS = std::move(d.startDNS);
  if (!hooks.bypassMatchers) hooks.bypassMatchers = std::move(d.bypassMatchers);
  if (!hooks.removeNRPT) hooks.removeNRPT = std::move(d.removeNRPT);
  if (!hooks.clearAdapter) hooks.clearAdapter = std::move(d.clearAdapter);
  if (!hooks.defaultInterface) hooks.defaultInterface = std::move(d.defaultInterface);
  if (!hooks.adapterExists) hooks.adapterExists = std::move(d.adapterExists);
  if (!hooks.verifySigned) hooks.verifySigned = std::move(d.verifySigned);
  if (!hooks.nowUnix) hooks.nowUnix = std::move(d.nowUnix);
  if (hooks.networkPollInterval <= Duration::zero()) {
    hooks.networkPollInterval = d.networkPollInterval;
  }
  impl_ = std::make_unique<Impl>(*this, std::move(hooks));
}

Manager::~Manager() {
  impl_->stopping.raise();
  {
    MutexLock lock(impl_->mu);
    if (impl_->cancel) impl_->cancel();
    impl_->cancel = nullptr;
  }
  impl_->joinTasks();
  MutexLock op(impl_->opMu);
  bool running;
  {
    MutexLock lock(impl_->mu);
    running = impl_->core || impl_->dns || !impl_->adapter.empty();
  }
  if (running) impl_->tearDown();
}

vantik::Status Manager::Status() {
  MutexLock lock(impl_->mu);
  vantik::Status st;
  st.OK = true;
  st.Version = engineVersion;
  st.State = impl_->state;
  st.Protocol = impl_->protocol;
  st.Name = impl_->name;
  st.Error = impl_->lastErr;
  if (impl_->state == kConnected) {
    st.Since = impl_->since;
    if (impl_->dns) st.DNSRefused = impl_->dns->refused();
  }
  return st;
}

Result<void> Manager::Connect(const request& req) {
  auto& h = impl_->hooks;
  std::optional<serverKey> key;
  if (req.Protocol == "dns") {
    if (!hasHTTPSScheme(req.DoH)) return Error(kBadDoH);
    if (auto r = h.verifySigned("doh", req.DoH, req.Expires, req.Sig, h.nowUnix()); !r) {
      logf("dns: refused: %v", r.error());
      return r;
    }
  } else if (req.Protocol == "vless" || req.Protocol == "shadowsocks") {
    if (auto r =
            h.verifySigned(req.Protocol, trimSpace(req.Key), req.Expires, req.Sig, h.nowUnix());
        !r) {
      logf("%s: refused: %v", req.Protocol, r.error());
      return r;
    }
    auto k = parseKey(req.Protocol, req.Key);
    if (!k) return k.error();
    key = std::move(*k);
  } else {
    return errorf("unsupported protocol %q", req.Protocol);
  }

  auto cc = withCancel(Context::background());
  uint64_t gen;
  {
    MutexLock lock(impl_->mu);
    if (impl_->cancel) impl_->cancel();
    impl_->cancel = cc.cancel;
    gen = ++impl_->generation;
    impl_->queued.insert(gen);
    impl_->state = kConnecting;
    impl_->protocol = req.Protocol;
    impl_->name = req.Name.substr(0, kMaxNameBytes);
    impl_->lastErr.clear();
  }

  Impl* im = impl_.get();
  bool started = im->startTask([im, ctx = cc.ctx, gen, key = std::move(key), req]() mutable {
    im->bringUp(ctx, gen, std::move(key), req);
  });
  if (!started) {
    im->endTurn(gen);
    MutexLock lock(im->mu);
    // Only if no newer request has taken over meanwhile.
    if (!cc.ctx.cancelled()) im->setStateLocked(kFailed, kNoTask);
  }
  return success();
}

void Manager::Disconnect() {
  uint64_t gen;
  {
    MutexLock lock(impl_->mu);
    if (impl_->cancel) impl_->cancel();
    impl_->cancel = nullptr;
    gen = ++impl_->generation;
    impl_->queued.insert(gen);
  }
  {
    // After the bring-ups accepted before it, before those accepted after it.
    Impl::Turn turn(*impl_, gen);
    MutexLock op(impl_->opMu);
    impl_->tearDown();
  }
  MutexLock lock(impl_->mu);
  // A connect accepted meanwhile has set its own state.
  if (impl_->generation == gen) impl_->setStateLocked(kDisconnected, "");
}

Result<void> Manager::UpdateDoH(const std::string& doh, const std::string& sig, int64_t expires) {
  auto& h = impl_->hooks;
  if (!hasHTTPSScheme(doh)) return Error(kBadDoH);
  if (auto r = h.verifySigned("doh", doh, expires, sig, h.nowUnix()); !r) return r;
  std::shared_ptr<dohForwarder> d;
  {
    MutexLock lock(impl_->mu);
    d = impl_->dns;
  }
  if (d) d->setURL(doh);
  return success();
}

std::string Manager::nextAdapter() {
  MutexLock lock(impl_->mu);
  const auto& names = adapterNames();
  auto isFree = [&](const std::string& n) { return !impl_->hooks.adapterExists(n); };
  std::string chosen;
  for (const auto& n : names) {
    if (n != impl_->lastAdapter && isFree(n)) {
      chosen = n;
      break;
    }
  }
  if (chosen.empty()) {
    for (const auto& n : names) {
      if (isFree(n)) {
        chosen = n;
        break;
      }
    }
  }
  if (chosen.empty()) chosen = impl_->lastAdapter == names[0] ? names[1] : names[0];
  impl_->lastAdapter = chosen;
  impl_->adapter = chosen;
  return chosen;
}

void Manager::setCore(std::shared_ptr<coreProc> core) {
  MutexLock lock(impl_->mu);
  impl_->core = std::move(core);
}

void Manager::setDNS(std::shared_ptr<dohForwarder> dns) {
  MutexLock lock(impl_->mu);
  impl_->dns = std::move(dns);
}

std::shared_ptr<coreProc> Manager::currentCore() {
  MutexLock lock(impl_->mu);
  return impl_->core;
}

void Manager::startWatchers(std::shared_ptr<coreProc> core, const std::string& bypassInterface) {
  if (!core) return;
  Impl* im = impl_.get();
  im->startTask([im, core] { im->watchCore(core); });
  if (!bypassInterface.empty()) {
    im->startTask([im, core, iface = bypassInterface] { im->watchNetwork(core, iface); });
  }
}

void Manager::joinTasks() { impl_->joinTasks(); }

size_t Manager::taskCount() {
  MutexLock lock(impl_->tasksMu);
  return impl_->tasks.size();
}

}  // namespace vantik
