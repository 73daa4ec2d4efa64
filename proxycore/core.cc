// The proxy core of this build: it reads the configuration document into
// typed settings (refusing a document that breaks their rules); an instance
// runs the core's loop on a thread of its own, builds the outbounds and the
// router, and dials through them (the reachability probe enters routing with
// the inbound tag "core", never "tun", so it takes the first outbound). The
// tunnel inbound is not assembled yet: start() refuses.
#include "proxycore/core.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "net/dialer.h"
#include "net/loop.h"
#include "proxycore/config/load.h"
#include "proxycore/config/settings.h"
#include "proxycore/loopconn.h"
#include "proxycore/outbound/outbounds.h"
#include "proxycore/route/router.h"

namespace vantik::proxycore {

namespace {

constexpr const char* kNoCore = "this build of the engine has no proxy core.";

// The inbound tag of the core's own connections (the probe, the resolver).
constexpr const char* kCoreTag = "core";

class ProductInstance : public Instance {
 public:
  static Result<std::unique_ptr<Instance>> create(
      std::shared_ptr<const config::Settings> settings) {
    auto thread = net::LoopThread::start();
    if (!thread.ok()) return thread.error();
    std::unique_ptr<ProductInstance> in(
        new ProductInstance(std::move(settings), std::move(*thread)));
    for (const auto& ob : in->settings_->outbounds) {
      std::unique_ptr<Outbound> built;
      if (const auto* ss = std::get_if<config::ShadowsocksServer>(&ob.kind);
          ss != nullptr && !config::isSs2022(ss->method)) {
        auto o = makeShadowsocksOutbound(in->thread_->loop(), in->dialer_, *ss);
        if (!o.ok()) return Error::wrap(format("outbound %q", ob.tag), o.error());
        built = std::move(*o);
      } else if (const auto* d = std::get_if<config::DirectOutbound>(&ob.kind)) {
        built = makeDirectOutbound(in->thread_->loop(), *d);
      } else if (std::holds_alternative<config::BlockOutbound>(ob.kind)) {
        built = makeBlockOutbound();
      }
      // VLESS, Shadowsocks 2022 and dns-out carry nothing yet: routing to
      // them fails the flow. (Failing here instead would read as an adapter
      // failure to the engine, which retries those with the next name.)
      in->outbounds_.push_back(std::move(built));
    }
    return std::unique_ptr<Instance>(std::move(in));
  }

  ~ProductInstance() override {
    // Outbounds and whatever they still run belong to the loop.
    Signal gone;
    thread_->loop().post([this, gone] {
      outbounds_.clear();
      gone.raise();
    });
    gone.waitFor(std::chrono::seconds(5));
    thread_->stop();
  }

  Result<void> start() override { return Error(kNoCore); }

  Result<std::unique_ptr<Conn>> dial(const Context& ctx, const std::string& host,
                                     uint16_t port) override {
    auto ip = parseAddr(host);
    if (!ip.ok()) return errorf("dial %s: the core resolves no names here", host);
    route::FlowMeta meta{kCoreTag, route::Network::Tcp, IPAddr(), 0, *ip, port};
    const size_t index = router_.route(meta);
    Outbound* outbound = outbounds_[index].get();
    if (outbound == nullptr) {
      return errorf("outbound %q cannot carry connections in this build",
                    settings_->outbounds[index].tag);
    }
    // The dial runs on the loop; its result is picked up here, or closed
    // there when this caller has given up.
    struct Pending {
      std::mutex mu;
      std::optional<Result<std::unique_ptr<Conn>>> result;
      bool abandoned = false;
      Signal done;
    };
    auto p = std::make_shared<Pending>();
    net::EventLoop& loop = thread_->loop();
    loop.post([p, outbound, ctx, ip = *ip, port, &loop] {
      outbound->dialStream(ctx, Endpoint{ip, port}, [p, &loop](Result<std::unique_ptr<Stream>> s) {
        std::lock_guard lock(p->mu);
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
    std::lock_guard lock(p->mu);
    if (which != 0 && !p->result) {
      p->abandoned = true;
      return *ctx.err();
    }
    return std::move(*p->result);
  }

 private:
  ProductInstance(std::shared_ptr<const config::Settings> settings,
                  std::unique_ptr<net::LoopThread> thread)
      : settings_(std::move(settings)),
        thread_(std::move(thread)),
        lookup_(route::systemProcessLookup()),
        router_(*settings_, lookup_.get()) {}

  std::shared_ptr<const config::Settings> settings_;
  std::unique_ptr<net::LoopThread> thread_;
  net::SystemDialer dialer_;
  std::unique_ptr<route::ProcessLookup> lookup_;
  route::Router router_;
  std::vector<std::unique_ptr<Outbound>> outbounds_;  // by the settings' index; null: not built
};

class ProductCore : public Core {
 public:
  Result<Config> loadConfig(std::string_view document) override {
    return proxycore::loadConfig(document);
  }
  Result<std::unique_ptr<Instance>> createInstance(const Config& config) override {
    return proxycore::createInstance(config);
  }
};

}  // namespace

Result<Config> loadConfig(std::string_view document) {
  auto doc = parseJson(document);
  if (!doc.ok()) return Error::wrap("the document is not valid JSON", doc.error());
  auto settings = config::loadSettings(*doc);
  if (!settings.ok()) return settings.error();
  Config out{std::move(*doc)};
  out.settings = std::make_shared<const config::Settings>(std::move(*settings));
  return out;
}

Result<std::unique_ptr<Instance>> createInstance(const Config& config) {
  auto settings = config.settings;
  if (settings == nullptr) {
    auto loaded = config::loadSettings(config.document);
    if (!loaded.ok()) return loaded.error();
    settings = std::make_shared<const config::Settings>(std::move(*loaded));
  }
  return ProductInstance::create(std::move(settings));
}

Core& productCore() {
  static ProductCore core;
  return core;
}

}  // namespace vantik::proxycore
