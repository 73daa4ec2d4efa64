#include "proxycore/instance.h"

#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/threadsafety.h"
#include "net/dialer.h"
#include "net/loop.h"
#include "platform/tun.h"
#include "proxycore/config/settings.h"
#include "proxycore/dns/resolver.h"
#include "proxycore/dnsout.h"
#include "proxycore/loopconn.h"
#include "proxycore/outbound/outbounds.h"
#include "proxycore/outbound/vless.h"
#ifdef VANTIK_HAVE_REALITY_CRAWL
#include "proxycore/outbound/vlesscrawl.h"
#endif
#include "proxycore/relay.h"
#include "proxycore/route/router.h"
#include "proxycore/stack/loop_pump.h"
#include "proxycore/udprelay.h"
#include "proxycore/workers.h"

namespace vantik::proxycore {

namespace {

using namespace std::chrono_literals;

// The inbound tag of the core's own connections (the probe, the resolver).
constexpr const char* kCoreTag = "core";
// The tunnel session's ring.
constexpr size_t kRingCapacity = 0x400000;
// A TCP flow with nothing moving either way for this long is closed.
constexpr Duration kTcpIdle = 300s;
// The time one exchange of the resolver with one server may take.
constexpr Duration kDnsExchangeTime = 5s;
constexpr size_t kWorkerThreads = 4;

class ProductInstance;

// The resolver's transport: DNS-over-TCP through the first outbound.
class OutboundExchanger final : public dns::Exchanger {
 public:
  explicit OutboundExchanger(ProductInstance& in) : in_(in) {}
  Result<std::vector<uint8_t>> exchange(const Context& ctx, const config::DnsServer& server,
                                        std::span<const uint8_t> query) override;

 private:
  ProductInstance& in_;
};

class ProductInstance final : public Instance, public FlowAcceptor {
 public:
  static Result<std::unique_ptr<Instance>> create(
      std::shared_ptr<const config::Settings> settings) {
    const std::string& name = settings->tun.name;
    auto adapter = platform::openTunAdapter(name);
    if (!adapter.ok() && adapter.error().kind() == ErrorKind::NotFound) {
      adapter = platform::createTunAdapter(name, "Vantik", platform::Guid{});
    }
    if (!adapter.ok()) return Error::wrap(format("tunnel adapter %q", name), adapter.error());
    auto thread = net::LoopThread::start();
    if (!thread.ok()) return thread.error();
    std::unique_ptr<ProductInstance> in(
        new ProductInstance(std::move(settings), std::move(*adapter), std::move(*thread)));
    for (const auto& ob : in->settings_->outbounds) {
      std::unique_ptr<Outbound> built;
      if (const auto* ss = std::get_if<config::ShadowsocksServer>(&ob.kind)) {
        auto o = makeShadowsocksOutbound(in->thread_->loop(), in->dialer_, *ss);
        if (!o.ok()) return Error::wrap(format("outbound %q", ob.tag), o.error());
        built = std::move(*o);
      } else if (const auto* v = std::get_if<config::VlessServer>(&ob.kind)) {
        built = makeVlessOutbound(in->thread_->loop(), in->dialer_, *v,
                                  VlessOptions{in->crawlStarter(), nullptr});
      } else if (const auto* d = std::get_if<config::DirectOutbound>(&ob.kind)) {
        built = makeDirectOutbound(in->thread_->loop(), *d);
      } else if (std::holds_alternative<config::BlockOutbound>(ob.kind)) {
        built = makeBlockOutbound();
      }
      // dns-out is served by DnsOut.
      in->outbounds_.push_back(std::move(built));
    }
    return std::unique_ptr<Instance>(std::move(in));
  }

  ~ProductInstance() override {
    cancel_();
    // What runs on the loop goes first (the stack with its flows, the
    // relays, the outbounds), then the workers, which may still wait on a
    // dial, then the loop and the session.
    Signal gone;
    thread_->loop().post([this, gone] {
      *alive_ = false;
      pump_.reset();
      relays_.clear();
      udpRelays_.clear();
      dnsOut_.reset();
      outbounds_.clear();
      gone.raise();
    });
    gone.waitFor(std::chrono::seconds(5));
    workers_.stop();
    thread_->stop();
    if (session_) session_->end();
    session_.reset();
    adapter_->close();
  }

  Result<void> start() override {
    if (session_) return Error("the instance is already started");
    auto session = adapter_->startOffloadSession(kRingCapacity);
    if (!session.ok()) return Error::wrap("tunnel session", session.error());
    session_ = std::move(*session);
    StackOptions opts;
    opts.mtu = static_cast<uint16_t>(settings_->tun.mtu);
    opts.inboundTag = settings_->tun.tag;
    std::optional<Error> failed;
    Signal done;
    thread_->loop().post([&] {
      dnsOut_ = std::make_unique<DnsOut>(
          thread_->loop(),
          [this](std::vector<uint8_t> qname, ResolveDone d) { resolve(std::move(qname), d); });
      auto p =
          LoopTunPump::start(thread_->loop(), *session_, session_->readWaitHandle(), opts, *this);
      if (p.ok()) {
        pump_ = std::move(*p);
      } else {
        failed = p.error();
      }
      done.raise();
    });
    done.wait();
    if (failed) return Error::wrap("tunnel inbound", *failed);
    return success();
  }

  Result<std::unique_ptr<Conn>> dial(const Context& ctx, const std::string& host,
                                     uint16_t port) override {
    auto ip = parseAddr(host);
    if (!ip.ok()) return errorf("dial %s: the core resolves no names here", host);
    route::FlowMeta meta{kCoreTag, route::Network::Tcp, IPAddr(), 0, *ip, port};
    return dialVia(ctx, router_.route(meta), Endpoint{*ip, port});
  }

  // A blocking connection through outbound `index`; any thread but the loop's.
  Result<std::unique_ptr<Conn>> dialVia(const Context& ctx, size_t index, const Endpoint& dest) {
    if (index >= outbounds_.size() || outbounds_[index] == nullptr) {
      return errorf("outbound %q cannot carry connections in this build",
                    settings_->outbounds[index].tag);
    }
    // The dial runs on the loop; its result is picked up here, or closed
    // there when this caller has given up.
    struct Pending {
      Mutex mu;
      std::optional<Result<std::unique_ptr<Conn>>> result GUARDED_BY(mu);
      bool abandoned GUARDED_BY(mu) = false;
      Signal done;
    };
    auto p = std::make_shared<Pending>();
    net::EventLoop& loop = thread_->loop();
    loop.post([this, alive = alive_, p, index, ctx, dest, &loop] {
      if (!*alive) {
        MutexLock lock(p->mu);
        p->result.emplace(Error("the core is stopping", ErrorKind::Cancelled));
        p->done.raise();
        return;
      }
      outbounds_[index]->dialStream(ctx, dest, [p, &loop](Result<std::unique_ptr<Stream>> s) {
        MutexLock lock(p->mu);
        if (p->abandoned) return;  // the stream, if any, closes as it goes
        if (!s.ok()) {
          p->result.emplace(s.error());
        } else {
          p->result.emplace(makeLoopConn(loop, std::move(*s)));
        }
        p->done.raise();
      });
    });
    int which = waitAny({p->done, ctx.done()});
    MutexLock lock(p->mu);
    if (which != 0 && !p->result) {
      p->abandoned = true;
      return *ctx.err();
    }
    return std::move(*p->result);
  }

  // FlowAcceptor, on the loop.
  void onTcpFlow(std::unique_ptr<TcpFlow> flow) override {
    auto meta = metaOf(flow->info(), route::Network::Tcp);
    auto held = std::make_shared<std::unique_ptr<TcpFlow>>(std::move(flow));
    routeThen(std::move(meta), [this, held](size_t index) { serveTcp(std::move(*held), index); });
  }
  void onUdpFlow(std::unique_ptr<UdpFlow> flow) override {
    auto meta = metaOf(flow->info(), route::Network::Udp);
    auto held = std::make_shared<std::unique_ptr<UdpFlow>>(std::move(flow));
    routeThen(std::move(meta), [this, held](size_t index) { serveUdp(std::move(*held), index); });
  }

 private:
  ProductInstance(std::shared_ptr<const config::Settings> settings,
                  std::unique_ptr<platform::TunAdapter> adapter,
                  std::unique_ptr<net::LoopThread> thread)
      : settings_(std::move(settings)),
        adapter_(std::move(adapter)),
        thread_(std::move(thread)),
        lookup_(route::systemProcessLookup()),
        router_(*settings_, lookup_.get()),
        exchanger_(*this),
        resolver_(settings_->dnsServers, settings_->queryStrategy, exchanger_),
        workers_(kWorkerThreads) {
    auto c = withCancel(Context::background());
    ctx_ = c.ctx;
    cancel_ = c.cancel;
  }

  static route::FlowMeta metaOf(const FlowInfo& info, route::Network network) {
    return route::FlowMeta{info.inboundTag,       network,
                           info.source.addr,      info.source.port,
                           info.destination.addr, info.destination.port};
  }

  // Routes on the loop, or, when a rule looks at the owning process (which
  // blocks), on a worker; then runs next on the loop.
  void routeThen(route::FlowMeta meta, std::function<void(size_t)> next) {
    if (!router_.needsProcess()) return next(router_.route(meta));
    workers_.run([this, alive = alive_, meta = std::move(meta), next = std::move(next)]() mutable {
      const size_t index = router_.route(meta);
      thread_->loop().post([alive, index, next = std::move(next)] {
        if (*alive) next(index);
      });
    });
  }

  // An unverified REALITY session goes to a worker that crawls the site
  // with it (where the crawl is built), then closes it.
  CrawlStarter crawlStarter() {
#ifdef VANTIK_HAVE_REALITY_CRAWL
    return [this](std::unique_ptr<net::tls13::Client> session, std::unique_ptr<Stream> transport,
                  const config::RealitySettings& settings, const std::string& serverName) {
      auto s = std::make_shared<std::unique_ptr<net::tls13::Client>>(std::move(session));
      auto c = std::make_shared<std::unique_ptr<Conn>>(
          makeLoopConn(thread_->loop(), std::move(transport)));
      workers_.run([ctx = ctx_, s, c, settings, serverName] {
        crawlUnverified(ctx, std::move(*s), std::move(*c), settings, serverName);
      });
    };
#else
    return {};
#endif
  }

  bool isDnsOut(size_t index) const {
    return std::holds_alternative<config::DnsOutbound>(settings_->outbounds[index].kind);
  }

  void serveTcp(std::unique_ptr<TcpFlow> flow, size_t index) {
    if (isDnsOut(index)) return dnsOut_->takeTcp(std::move(flow));
    Outbound* out = outbounds_[index].get();
    if (out == nullptr) return flow->reset();
    auto held = std::make_shared<std::unique_ptr<TcpFlow>>(std::move(flow));
    const Endpoint dest = (*held)->info().destination;
    out->dialStream(ctx_, dest, [this, alive = alive_, held](Result<std::unique_ptr<Stream>> s) {
      if (!*alive) return;
      if (!s.ok()) return (*held)->reset();
      auto slot = std::make_shared<Relay*>(nullptr);
      auto relay = std::make_unique<Relay>(thread_->loop(), std::move(*held), std::move(*s),
                                           kTcpIdle, [this, alive, slot](Result<void>) {
                                             if (*alive) relays_.erase(*slot);
                                           });
      *slot = relay.get();
      relays_.emplace(*slot, std::move(relay));
    });
  }

  void serveUdp(std::unique_ptr<UdpFlow> flow, size_t index) {
    if (isDnsOut(index)) return dnsOut_->takeUdp(std::move(flow));
    Outbound* out = outbounds_[index].get();
    if (out == nullptr) return flow->close();
    auto slot = std::make_shared<UdpRelay*>(nullptr);
    auto relay = std::make_unique<UdpRelay>(thread_->loop(), ctx_, std::move(flow), *out,
                                            [this, alive = alive_, slot] {
                                              if (*alive) udpRelays_.erase(*slot);
                                            });
    *slot = relay.get();
    udpRelays_.emplace(*slot, std::move(relay));
  }

  // The lookup runs on a worker; done runs on the loop.
  void resolve(std::vector<uint8_t> qname, ResolveDone done) {
    workers_.run([this, alive = alive_, qname = std::move(qname), done = std::move(done)] {
      auto tc = withTimeout(ctx_, 2 * kDnsExchangeTime * (settings_->dnsServers.size() + 1));
      auto answer = resolver_.lookupA(tc.ctx, qname);
      tc.cancel();
      thread_->loop().post([alive, done, answer = std::move(answer)] {
        if (*alive) done(answer);
      });
    });
  }

  friend class OutboundExchanger;

  std::shared_ptr<const config::Settings> settings_;
  std::unique_ptr<platform::TunAdapter> adapter_;
  std::unique_ptr<platform::TunSession> session_;
  std::unique_ptr<net::LoopThread> thread_;
  net::SystemDialer dialer_;
  std::unique_ptr<route::ProcessLookup> lookup_;
  route::Router router_;
  OutboundExchanger exchanger_;
  dns::Resolver resolver_;
  Context ctx_ = Context::background();
  CancelFunc cancel_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // loop only
  // Loop only:
  std::vector<std::unique_ptr<Outbound>> outbounds_;  // by the settings' index; null: not built
  std::unique_ptr<LoopTunPump> pump_;
  std::unique_ptr<DnsOut> dnsOut_;
  std::unordered_map<Relay*, std::unique_ptr<Relay>> relays_;
  std::unordered_map<UdpRelay*, std::unique_ptr<UdpRelay>> udpRelays_;
  Workers workers_;  // last: stopped first when destroyed
};

Result<std::vector<uint8_t>> OutboundExchanger::exchange(const Context& ctx,
                                                         const config::DnsServer& server,
                                                         std::span<const uint8_t> query) {
  auto tc = withTimeout(ctx, kDnsExchangeTime);
  auto conn = in_.dialVia(tc.ctx, 0, Endpoint{server.address, server.port});
  tc.cancel();
  if (!conn.ok()) return conn.error();
  if (auto d = (*conn)->setDeadline(Clock::now() + kDnsExchangeTime); !d.ok()) return d.error();
  auto framed = dns::frameTcp(query);
  if (auto w = (*conn)->write(
          std::string_view(reinterpret_cast<const char*>(framed.data()), framed.size()));
      !w.ok()) {
    return w.error();
  }
  std::vector<uint8_t> in;
  char buf[4096];
  for (;;) {
    if (auto msg = dns::takeTcpMessage(in)) {
      (*conn)->close();
      return std::move(*msg);
    }
    auto n = (*conn)->read(buf, sizeof(buf));
    if (!n.ok()) {
      (*conn)->close();
      return n.error();
    }
    in.insert(in.end(), buf, buf + *n);
  }
}

}  // namespace

Result<std::unique_ptr<Instance>> makeProductInstance(
    std::shared_ptr<const config::Settings> settings) {
  return ProductInstance::create(std::move(settings));
}

}  // namespace vantik::proxycore
