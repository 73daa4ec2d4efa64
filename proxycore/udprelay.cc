#include "proxycore/udprelay.h"

#include <utility>
#include <vector>

namespace vantik::proxycore {

UdpRelay::UdpRelay(net::EventLoop& loop, const Context& ctx, std::unique_ptr<UdpFlow> flow,
                   Outbound& outbound, std::function<void()> done)
    : loop_(loop), flow_(std::move(flow)), done_(std::move(done)) {
  flow_->setHandler(this);
  outbound.openPackets(
      ctx, flow_->info().destination,
      [this, alive = alive_](Result<std::unique_ptr<PacketConn>> c) {
        if (!*alive) {
          if (c.ok()) (*c)->close();
          return;
        }
        if (!c.ok()) return finish();
        conn_ = std::move(*c);
        const Endpoint dest = flow_->info().destination;
        conn_->setReceiver([this, dest](const Endpoint& from, std::span<const uint8_t> d) {
          if (finished_) return;
          [[maybe_unused]] auto r = from == dest ? flow_->send(d) : flow_->sendFrom(from, d);
        });
        onDatagrams();
      });
}

UdpRelay::~UdpRelay() {
  *alive_ = false;
  if (conn_) conn_->close();
  flow_->close();
}

void UdpRelay::onDatagrams() {
  if (!conn_ || finished_) return;
  std::vector<uint8_t> buf(65535);
  while (size_t n = flow_->receive(buf)) conn_->send(std::span<const uint8_t>(buf.data(), n));
}

void UdpRelay::finish() {
  if (finished_) return;
  finished_ = true;
  if (conn_) conn_->close();
  flow_->close();
  loop_.post([alive = alive_, done = done_] {
    if (*alive) done();
  });
}

}  // namespace vantik::proxycore
