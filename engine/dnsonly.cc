#include "engine/dnsonly.h"

#include <openssl/evp.h>

#include <array>

#include "base/format.h"
#include "base/url.h"
#include "engine/adapter.h"
#include "engine/log.h"
#include "engine/nrpt.h"
#include "engine/routes.h"
#include "platform/resolve.h"

namespace vantik {

namespace {

constexpr const char* kInvalidURL = "The DNS server address is invalid.";
constexpr const char* kRefused =
    "The DNS server refused this device. Refresh the list and try again.";
constexpr const char* kNotAnswering = "The DNS server isn't answering. Try another one.";
}  // namespace

const net::StubResolver& bootstrapResolver() {
  static const net::StubResolver r{std::string(bootstrapServer)};
  return r;
}

std::vector<uint8_t> preflightMessage() { return net::dnsQueryA(dohCheckName, 0); }

platform::Guid adapterGuid(std::string_view name) {
  std::array<uint8_t, 16> d{};
  unsigned int len = 0;
  if (EVP_Digest(name.data(), name.size(), d.data(), &len, EVP_md5(), nullptr) != 1 ||
      len != d.size()) {
    d = {};
  }
  return platform::Guid::fromBytes(d);
}

Result<dohTarget> parseDoHTarget(const std::string& url) {
  auto u = parseUrl(url);
  if (!u || u->scheme != "https" || u->host.empty()) return Error(kInvalidURL);
  return dohTarget{u->host, u->port.empty() ? std::string("443") : u->port};
}

std::vector<std::string> dialListFromIPs(const std::vector<std::string>& ips,
                                         const std::string& port) {
  std::vector<std::string> out;
  for (const auto& t : ips) {
    auto ip = parseAddr(t);
    if (ip && ip->is4()) out.push_back(ip->toString() + ":" + port);
  }
  return out;
}

Result<void> startDNS(Manager& m, const Context& ctx, const std::string& doh,
                      const std::vector<std::string>& ips) {
  // 1. The URL.
  auto target = parseDoHTarget(doh);
  if (!target) return target.error();

  // 2, 3. The dial list.
  std::vector<std::string> addrs = dialListFromIPs(ips, target->port);
  if (addrs.empty()) {
    // An IP literal needs no lookup: an IPv4 one is the dial list; an IPv6
    // one has no IPv4 address to dial.
    if (auto lit = parseAddr(target->host)) {
      if (!lit->is4()) return Error(format("Couldn't find the DNS server %s.", target->host));
      addrs.push_back(lit->toString() + ":" + target->port);
    }
  }
  if (addrs.empty()) {
    std::vector<IPAddr> found;
    {
      auto boot = withTimeout(ctx, bootstrapLimit);
      auto r = bootstrapResolver().lookupIPv4(boot.ctx, target->host);
      boot.cancel();
      if (r) found = std::move(*r);
    }
    if (found.empty()) {
      // No limit of its own: the connect context alone bounds it.
      auto r = platform::lookupIPv4(ctx, target->host, std::chrono::hours(24));
      if (r) found = std::move(*r);
    }
    if (found.empty()) return Error(format("Couldn't find the DNS server %s.", target->host));
    for (const auto& ip : found) addrs.push_back(ip.toString() + ":" + target->port);
  }

  // 4. The forwarder.
  auto fwd = std::make_shared<dohForwarderImpl>(doh, addrs);

  // 5. The pre-flight check.
  dohResult check = fwd->query(ctx, preflightMessage());
  if (check.status == 403 || check.status == 410) return Error(kRefused);
  if (check.err || check.status != 200) {
    logf("DoH check failed: status %d, %v", check.status, check.err);
    return Error(kNotAnswering);
  }

  // 6. The tunnel address and the DNS address.
  const IPPrefix tunnel = chooseTunnelAddress(otherAddresses());
  const auto tb = tunnel.addr().as4();
  const net::IPv4Bytes dnsIP{tb[0], tb[1], tb[2], 53};
  const IPAddr dnsAddr = IPAddr::from4(dnsIP);

  // 7. The adapter, retried for up to 15 s.
  std::unique_ptr<platform::TunAdapter> adapter;
  const TimePoint windowEnd = Clock::now() + adapterRetryWindow;
  for (int n = 1;; ++n) {
    std::string name = m.nextAdapter();
    platform::Guid guid = adapterGuid(name);
    auto opened = platform::openTunAdapter(name);
    Error last("");
    if (opened) {
      adapter = std::move(*opened);
    } else {
      auto created = platform::createTunAdapter(name, "Vantik", guid);
      if (created) {
        adapter = std::move(*created);
      } else {
        last = created.error();
      }
    }
    if (adapter) break;
    if (Clock::now() >= windowEnd || !sleepCtx(ctx, adapterRetryPause)) {
      return errorf("Couldn't create the VPN adapter: %w", last);
    }
    logf("adapter %q not ready (try %d): %v", name, n, last);
  }

  // 8. The session.
  auto session = adapter->startSession(dnsRingCapacity);
  if (!session) {
    adapter->close();
    return errorf("Couldn't start the VPN adapter: %w", session.error());
  }

  // 9, 10. Registration and the reading task.
  const NetLuid luid = adapter->luid();
  fwd->adapter = std::move(adapter);
  fwd->session = std::move(*session);
  fwd->dnsIP = dnsIP;
  m.setDNS(fwd);
  if (auto r = fwd->startReading(); !r) {
    // Registered: the caller's tear-down closes the forwarder.
    return errorf("Couldn't start the VPN adapter: %w", r.error());
  }

  // 11. The adapter's configuration.
  if (auto r = configureAdapter(luid, tunnel, {}, false, {dnsAddr}); !r) {
    return errorf("Couldn't set up the VPN adapter: %w", r.error());
  }

  // 12. The policy rule.
  if (auto r = setNRPT({dnsAddr.toString()}); !r) logf("NRPT: %v", r.error());
  return success();
}

}  // namespace vantik
