#include "engine/proxied.h"

#include "base/format.h"
#include "engine/adapter.h"
#include "engine/coreconfig.h"
#include "engine/log.h"
#include "engine/nrpt.h"
#include "engine/routes.h"
#include "platform/resolve.h"

namespace vantik {

namespace {

constexpr Duration kLookupLimit = std::chrono::seconds(8);

// Writes the server's address into the first entry of the outbound's
// "vnext" (VLESS) and "servers" (Shadowsocks) lists.
void setServerAddress(JsonValue& outbound, const std::string& address) {
  JsonValue* settings = outbound.isObject() ? outbound.find("settings") : nullptr;
  if (settings == nullptr || !settings->isObject()) return;
  for (std::string_view member : {"vnext", "servers"}) {
    JsonValue* list = settings->find(member);
    if (list == nullptr || !list->isArray() || list->asArray().empty()) continue;
    JsonValue& first = list->asArray().front();
    if (first.isObject()) first.set("address", address);
  }
}

}  // namespace

Result<IPAddr> resolveIPv4(const Context& ctx, const std::string& host) {
  if (auto lit = parseAddr(host); lit.ok()) {
    if (lit->is4()) return *lit;
    if (lit->is4In6()) return lit->unmap();
    return Error("IPv6 server addresses aren't supported yet.");
  }
  // A literal with a zone (fe80::1%eth0) is an IPv6 address as well.
  if (auto zone = host.find('%'); zone != std::string::npos) {
    if (auto lit = parseAddr(std::string_view(host).substr(0, zone)); lit.ok() && !lit->is4()) {
      return Error("IPv6 server addresses aren't supported yet.");
    }
  }
  auto tc = withTimeout(ctx, kLookupLimit);
  auto found = platform::lookupIPv4(tc.ctx, host, kLookupLimit);
  tc.cancel();
  if (!found.ok() || found->empty() || !found->front().unmap().is4()) {
    return errorf("Couldn't find the server %s. Check your internet connection.", host);
  }
  return found->front().unmap();
}

Result<void> startCore(Manager& m, const Context& ctx, serverKey& key,
                       const std::vector<std::string>& matchers, const StartCoreOptions& options) {
  auto server = resolveIPv4(ctx, key.Host);
  if (!server.ok()) return server.error();

  std::string bypassInterface;
  if (!matchers.empty()) {
    bypassInterface = defaultInterface();
    if (!bypassInterface.empty()) {
      logf("bypass: %d entries, direct over %q", matchers.size(), bypassInterface);
    } else {
      logf("bypass: no internet adapter found; all apps use the VPN");
    }
  }

  static const CoreChildOptions productChild;
  const CoreChildOptions& childOptions = options.child ? *options.child : productChild;
  const std::string address = server->toString();
  const TimePoint deadline = Clock::now() + options.retryWindow;
  std::shared_ptr<coreChild> child;
  std::string adapter;
  for (int attempt = 1;; ++attempt) {
    adapter = m.nextAdapter();
    setServerAddress(key.Outbound, address);
    auto doc = coreConfig(key.Outbound, adapter, matchers, bypassInterface);
    if (!doc.ok()) return doc.error();
    auto started = startCoreProcess(ctx, *doc, childOptions);
    if (started.ok()) {
      child = std::move(*started);
      break;
    }
    const Error& err = started.error();
    if (err.message().find("VPN adapter") == std::string::npos || Clock::now() >= deadline ||
        !sleepCtx(ctx, options.retryPause)) {
      return err;
    }
    logf("adapter %q not ready (try %d): %v", adapter, attempt, err);
  }

  m.setCore(child);
  m.startWatchers(child, bypassInterface);

  auto luid = adapterLUID(ctx, adapter);
  if (!luid.ok()) return luid.error();
  const IPPrefix tunnel = chooseTunnelAddress(otherAddresses());
  std::vector<IPAddr> dns;
  for (const auto& s : dnsServers()) dns.push_back(mustParseAddr(s));
  if (auto r = configureAdapter(*luid, tunnel, tunnelRoutes(*server), true, dns); !r.ok()) {
    return errorf("Couldn't set up the VPN adapter: %w", r.error());
  }
  if (auto r = setNRPT(dnsServers()); !r.ok()) logf("NRPT: %v", r.error());
  return success();
}

}  // namespace vantik
