// The relay of one UDP flow: the application's datagrams go out through an
// outbound's packet exchange, and what comes back (from the destination or,
// full-cone, from elsewhere) goes to the application. Datagrams that arrive
// before the exchange is open wait in the flow's own bounded queue. The relay
// ends when the flow ends (its idle time) or the exchange cannot be opened;
// done is then posted to the loop.
//
// Threads: loop thread only. The outbound must outlive the relay.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "net/loop.h"
#include "proxycore/outbound/outbound.h"
#include "proxycore/stack/flow.h"

namespace vantik::proxycore {

class UdpRelay final : public UdpFlowHandler {
 public:
  UdpRelay(net::EventLoop& loop, const Context& ctx, std::unique_ptr<UdpFlow> flow,
           Outbound& outbound, std::function<void()> done);
  ~UdpRelay() override;
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  void onDatagrams() override;
  void onClosed() override { finish(); }

 private:
  void finish();

  net::EventLoop& loop_;
  std::unique_ptr<UdpFlow> flow_;
  std::unique_ptr<PacketConn> conn_;
  std::function<void()> done_;
  bool finished_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vantik::proxycore
