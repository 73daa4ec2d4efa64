// The tunnel inbound's user-space TCP/IP stack (lwIP), without I/O of its own:
// the owner feeds it the IP packets read from the tunnel device, takes the
// packets it emits through the output callback, and drives its timers. Every
// TCP connection and UDP flow to any destination, IPv4 and IPv6, is accepted
// and handed to the FlowAcceptor with the application's address as source and
// the address it chose as destination.
//
// Threads: one loop thread owns a Stack and all its flows; nothing here is
// safe to call from another thread. lwIP keeps global state, so a process has
// at most one Stack at a time (create fails while another exists).
//
// Re-entrancy: the output callback may run inside any call (input, poll,
// flush, and the flows' write, shutdownWrite, reset, close); it must not call
// back into the stack. Flow notifications and new flows are delivered at the
// end of input, flush and poll, never from inside a flow's own call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "platform/tun.h"
#include "proxycore/stack/flow.h"

namespace vantik::proxycore {

struct StackOptions {
  // The link MTU: the largest IP packet emitted; TCP's MSS follows it.
  uint16_t mtu = 1500;
  std::string inboundTag = "tun";
  // A UDP flow ends after this long with no datagram either way.
  Duration udpIdleTimeout = std::chrono::seconds(60);
  // Datagrams from the application that a UDP flow queues until read.
  size_t udpQueueLimit = 256;
  // At most this many flows (TCP and UDP together) at a time: a new TCP
  // connection beyond it is answered with a reset, the first datagram of a
  // new UDP flow is dropped. 0: no cap.
  size_t maxFlows = 4096;
  // Pure ACKs emitted while a batch of input is processed are held and only
  // the newest per connection is sent at flush (duplicate ACKs always go),
  // or after ackBatch packets of input, whichever comes first: a sender
  // must not wait for a whole window to be read before it hears back.
  bool thinAcks = true;
  size_t ackBatch = 32;
  // Called on the loop thread when notifications became due outside input,
  // flush and poll (say a handler was set on a flow with data waiting), or
  // when a flow was used while the timers were parked: the owner should call
  // flush() soon, not from inside this call, and then ask nextPoll again.
  std::function<void()> wakeup;
};

// Receives each emitted IP packet; the bytes are valid during the call.
using PacketOutput = std::function<void(std::span<const uint8_t> packet)>;
// The same with the packet's offload facts (see Stack::createOffloaded), the
// packet in parts (a super-segment's payloads are sent from where they lie).
using OffloadOutput =
    std::function<void(platform::PacketParts packet, const platform::TunOffload& offload)>;

class Stack {
 public:
  // Errors: another Stack exists, or the options are out of range (MTU below
  // 1280 or above 65535).
  static Result<std::unique_ptr<Stack>> create(const StackOptions& options, FlowAcceptor& acceptor,
                                               PacketOutput output);
  // For a device with segmentation and checksum offload: consecutive full
  // segments of a connection leave joined as one super-segment, and every TCP
  // packet with a partial checksum for the device to complete (see
  // SegmentBatcher). The MSS still follows the link MTU.
  static Result<std::unique_ptr<Stack>> createOffloaded(const StackOptions& options,
                                                        FlowAcceptor& acceptor,
                                                        OffloadOutput output);
  // Aborts every flow still open (the application sees resets) and releases
  // the stack's state; flows still held by their owners fail from then on.
  virtual ~Stack() = default;

  // One IP packet from the device (copied). Malformed packets, packets of
  // other protocols and IPv6 packets with extension headers are dropped.
  // `now` is the time of the read (see poll). TCP packets may be larger than
  // the MTU (a device's super-segments). With checksumTrusted, the TCP or UDP
  // checksum is not checked (the packet never left this machine; its field
  // may hold only a partial sum).
  virtual void input(std::span<const uint8_t> packet, TimePoint now,
                     bool checksumTrusted = false) = 0;
  // Ends a batch of input: sends the held ACKs and delivers notifications.
  // input() alone delivers notifications too; call flush once per device
  // read batch.
  virtual void flush() = 0;
  // Runs the timers due at `now` (retransmission, delayed ACKs, UDP idle
  // ends). Times passed to input and poll must not go backwards.
  virtual void poll(TimePoint now) = 0;
  // When poll should run next; none while nothing is pending (no flow open,
  // or only idle connections: the timers are parked until a packet comes or
  // a flow is used, and a TIME-WAIT only asks for its end).
  virtual std::optional<TimePoint> nextPoll() const = 0;

  virtual size_t tcpFlowCount() const = 0;  // connections not yet ended
  virtual size_t udpFlowCount() const = 0;

 protected:
  Stack() = default;
};

}  // namespace vantik::proxycore
