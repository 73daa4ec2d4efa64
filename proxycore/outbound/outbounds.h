// The outbounds of the document, built on the core's loop:
//   "shadowsocks"  TCP through the server as a Shadowsocks AEAD stream, UDP as
//                  one sealed packet per datagram;
//   "freedom"      straight to the destination; TCP sockets bound to the
//                  named interface (SystemDialer's binding);
//   "blackhole"    refuses every stream and packet flow.
// The VLESS outbound and dns-out are built elsewhere.
//
// Threads: loop thread only (see outbound.h). The loop and dialer must
// outlive the outbound.
#pragma once

#include <memory>

#include "net/dialer.h"
#include "net/loop.h"
#include "proxycore/config/settings.h"
#include "proxycore/outbound/outbound.h"

namespace vantik::proxycore {

// The time a connection to a server or destination may take.
inline constexpr Duration kDialTimeout = std::chrono::seconds(10);

Result<std::unique_ptr<Outbound>> makeShadowsocksOutbound(net::EventLoop& loop, net::Dialer& dialer,
                                                          const config::ShadowsocksServer& server);
std::unique_ptr<Outbound> makeDirectOutbound(net::EventLoop& loop, const config::DirectOutbound& d);
std::unique_ptr<Outbound> makeBlockOutbound();

}  // namespace vantik::proxycore
