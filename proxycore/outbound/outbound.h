// What routing hands a flow to: an outbound opens a byte stream (or a packet
// exchange) toward a destination on the core's loop.
//
// Threads: every call is made on the loop's thread and every handler runs
// there, exactly once. Errors: an outbound that cannot carry a kind of
// traffic says so in the handler's error ("block" refuses everything).
#pragma once

#include <functional>
#include <memory>
#include <span>

#include "base/context.h"
#include "base/error.h"
#include "proxycore/stack/flow.h"

namespace vantik::proxycore {

// Datagrams to one destination and back (a UDP flow's far side). Loop thread only.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  // Sends one datagram to the destination; a datagram that cannot go is dropped.
  virtual void send(std::span<const uint8_t> datagram) = 0;
  // Every datagram that comes back, with its source.
  virtual void setReceiver(
      std::function<void(const Endpoint& from, std::span<const uint8_t>)> fn) = 0;
  virtual void close() = 0;
};

using StreamDialHandler = std::function<void(Result<std::unique_ptr<Stream>>)>;
using PacketsHandler = std::function<void(Result<std::unique_ptr<PacketConn>>)>;

class Outbound {
 public:
  virtual ~Outbound() = default;
  virtual void dialStream(const Context& ctx, const Endpoint& destination, StreamDialHandler h) = 0;
  virtual void openPackets(const Context& ctx, const Endpoint& destination, PacketsHandler h) = 0;
};

}  // namespace vantik::proxycore
