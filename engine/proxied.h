// The proxied tunnel's bring-up (ManagerHooks::startCore): the server's
// address, the core child, the watchers, the adapter's configuration and the
// policy rule. DNS-only mode's bring-up is in engine/dnsonly.h.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "engine/corechild.h"
#include "engine/keys.h"
#include "engine/manager.h"

namespace vantik {

// The server key's host as one IPv4 address: an IPv4 literal as it is, an
// IPv4-mapped IPv6 literal in its IPv4 form, any other IPv6 literal refused;
// a name is looked up (A records only) through the system resolver within
// 8 seconds of the context's time.
Result<IPAddr> resolveIPv4(const Context& ctx, const std::string& host);

// How startCore starts its child and how long it retries an adapter that is
// not ready. The defaults are the product's; tests start a child of their own
// and shorten the timings.
struct StartCoreOptions {
  std::shared_ptr<const CoreChildOptions> child;  // null: the product's child
  Duration retryWindow = std::chrono::seconds(15);
  Duration retryPause = std::chrono::milliseconds(500);
};

// Brings a proxied tunnel up for the key (ManagerHooks::startCore): resolves
// the server, starts the core child (retrying adapter failures under the other
// adapter name), registers it with the Manager and starts the watchers, then
// configures the adapter and writes the name resolution policy rule. Undoes
// nothing on failure: the caller's tear-down does.
Result<void> startCore(Manager& m, const Context& ctx, serverKey& key,
                       const std::vector<std::string>& matchers,
                       const StartCoreOptions& options = {});

}  // namespace vantik
