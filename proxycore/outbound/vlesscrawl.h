// The crawl of a site reached instead of the REALITY server: the unverified
// session and the connection under it, used the way a browser would before
// they are given up (proxycore/reality/crawler.h).
//
// Blocking: run it on a worker, never on the loop. It owns both until it
// returns and closes the connection then. Errors end the crawl quietly.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "net/tls13/client.h"
#include "proxycore/config/settings.h"
#include "proxycore/core.h"

namespace vantik::proxycore {

void crawlUnverified(const Context& ctx, std::unique_ptr<net::tls13::Client> session,
                     std::unique_ptr<Conn> conn, const config::RealitySettings& settings,
                     const std::string& serverName);

}  // namespace vantik::proxycore
