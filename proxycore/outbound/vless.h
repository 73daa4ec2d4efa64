// The "vless" outbound: every TCP connection and UDP flow gets its own TCP
// connection to the server, a REALITY handshake on it, and VLESS inside.
//
// Connecting: up to kVlessAttempts attempts (TCP connect and handshake),
// pausing 0, 200, 400, 600 and 800 ms after the first to the fifth failure.
// An attempt that reached a server with a genuine certificate (not the
// REALITY server) hands the session to the crawl and fails after the
// settings' wait. With a Vision flow the payload goes through the Vision
// stream (proxycore/protocol/vless/visionstream.h).
//
// Threads: loop thread only (see outbound.h). The loop and dialer must
// outlive the outbound; pending attempts end quietly once it is gone.
#pragma once

#include <functional>
#include <memory>

#include "net/dialer.h"
#include "net/loop.h"
#include "net/tls13/client.h"
#include "proxycore/config/settings.h"
#include "proxycore/outbound/outbound.h"

namespace vantik::proxycore {

inline constexpr int kVlessAttempts = 5;

// Takes an unverified session over (the TLS client and the stream under it)
// and crawls the site with it, off the loop. Called on the loop.
using CrawlStarter = std::function<void(
    std::unique_ptr<net::tls13::Client> session, std::unique_ptr<Stream> transport,
    const config::RealitySettings& settings, const std::string& serverName)>;

struct VlessOptions {
  CrawlStarter crawl;  // empty: an unverified session is just closed
  // The roots for a server that is not the REALITY server; null: the
  // system's (tests give their own).
  std::shared_ptr<const net::tls13::TrustStore> trust;
};

std::unique_ptr<Outbound> makeVlessOutbound(net::EventLoop& loop, net::Dialer& dialer,
                                            const config::VlessServer& server,
                                            VlessOptions options = {});

}  // namespace vantik::proxycore
