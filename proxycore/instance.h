// The product core's instance: the tunnel adapter, the loop thread that runs
// the user-space stack, the routing, the outbounds and the relays, and the
// core's own resolver.
//
// Threads: created, started and destroyed on one caller thread; dial() from
// any thread. Everything else runs on the loop's thread; blocking work (the
// process lookup of a flow when a rule needs it, the resolver's exchanges)
// runs on a few worker threads and posts back.
#pragma once

#include <memory>

#include "base/error.h"
#include "proxycore/core.h"

namespace vantik::proxycore {

// Opens the adapter named by the settings (creating it when there is none)
// and builds the outbounds; the tunnel is served from start() on.
Result<std::unique_ptr<Instance>> makeProductInstance(
    std::shared_ptr<const config::Settings> settings);

}  // namespace vantik::proxycore
