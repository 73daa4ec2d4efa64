// A layer-3 TUN adapter with a packet session, in the shape of Wintun: an
// adapter is created with a friendly name (and a requested GUID) or opened by
// its friendly name; a session on it has a ring of a given capacity from which
// received packets are taken and released, and into which packets to send are
// allocated and sent.
//
// On Linux an adapter is a /dev/net/tun device (IFF_TUN, several queues, no
// packet information) that lives while its creator's handle is open and goes
// with the creating process, as a Wintun adapter does. Its kernel name is
// "vantik" followed by eight hex digits of a hash of the friendly name, with
// the friendly name as its interface alias (IFLA_IFALIAS), a transmit queue
// of 10000 packets and the link set up. The
// requested GUID is not kept: the adapter's GUID is the one
// convertInterfaceLuidToGuid derives. A session attaches a non-blocking
// descriptor to the device (an offload session with IFF_VNET_HDR and TCP
// segmentation and checksum offloads, TUNSETOFFLOAD); the ring capacity bounds the bytes of
// received packets not yet released and of send packets allocated but not yet sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/iphlp.h"
#include "platform/poller.h"

namespace vantik::platform {

// One packet in parts, one after another; the first holds at least its IP
// and transport headers.
using PacketParts = std::span<const std::span<const uint8_t>>;

// Offload facts of one packet, for sessions with segmentation offload.
struct TunOffload {
  // Sending: when nonzero, the packet is a TCP segment whose payload the
  // system cuts into segments of this many bytes (the last may be shorter),
  // each with the packet's headers, sequence numbers advanced, PSH only on
  // the last. Receiving: the system joined segments of this size into the
  // packet (informational: the packet is whole).
  uint16_t segmentSize = 0;
  // Sending: the TCP or UDP checksum field holds only the pseudo-header sum
  // and the system completes it. Receiving: the packet never left this
  // machine and its transport checksum needs no check (the field may hold
  // only a partial sum).
  bool checksumPartial = false;
};

// The smallest and largest ring capacities; a capacity is a power of two.
inline constexpr size_t tunMinRingCapacity = 0x20000;    // 128 KiB
inline constexpr size_t tunMaxRingCapacity = 0x4000000;  // 64 MiB
// The largest packet a session carries.
inline constexpr size_t tunMaxPacketSize = 0xffff;

// A packet session on an adapter. Receiving and releasing belong to one
// thread; allocating and sending may run on several threads at once. end()
// (and the destructor) must not run while another thread still uses the
// session.
class TunSession {
 public:
  virtual ~TunSession() = default;

  // The next received packet, valid until released; an error with code
  // ErrorKind::Empty when none is waiting (or the unreleased packets fill the
  // ring). Any other error means the session is unusable.
  virtual Result<std::span<const uint8_t>> receivePacket() = 0;
  // Gives a received packet back to the ring.
  virtual void releaseReceivePacket(std::span<const uint8_t> packet) = 0;
  // Waits until a packet may be waiting, the context ends or the time passes;
  // true when a packet may be waiting (receivePacket may still find none).
  virtual bool waitReadable(const Context& ctx, Duration limit) = 0;

  // A handle that becomes readable when a packet may be waiting, for waiting
  // on an event loop (the TUN descriptor on Linux, Wintun's read-wait event on
  // Windows); owned by the session, valid until end(). -1 when the session
  // has none.
  virtual NativeWaitHandle readWaitHandle() const { return -1; }
  // Room for a packet of size bytes (1 to tunMaxPacketSize); an error with
  // kind Full when the ring is full.
  virtual Result<std::span<uint8_t>> allocateSendPacket(size_t size) = 0;
  // Sends an allocated packet and gives its room back. A packet the system
  // cannot take at the moment is dropped, as a full ring drops it.
  virtual void sendPacket(std::span<uint8_t> packet) = 0;

  // Whether the session has segmentation and checksum offload (Linux TUN
  // with virtio-net headers): it takes sendOffloadPacket, and received TCP
  // packets may be super-segments up to tunMaxPacketSize.
  virtual bool segmentOffload() const { return false; }
  // Sends an allocated packet with its offload facts; only on a session with
  // segmentOffload(). Otherwise as sendPacket.
  virtual void sendOffloadPacket(std::span<uint8_t> packet, const TunOffload& /*offload*/) {
    sendPacket(packet);
  }
  // Sends a packet from the caller's memory with its offload facts, as
  // allocateSendPacket, a copy and sendOffloadPacket would (dropped when
  // there is no room); a session that writes to the system directly sends it
  // without the copy.
  virtual void sendOffloadCopy(std::span<const uint8_t> packet, const TunOffload& offload) {
    auto room = allocateSendPacket(packet.size());
    if (!room) return;
    std::memcpy(room->data(), packet.data(), packet.size());
    sendOffloadPacket(*room, offload);
  }
  // The same for a packet in parts, one after another (the first holds at
  // least the IP and transport headers): a session that writes to the
  // system directly gathers them without joining them first.
  virtual void sendOffloadParts(PacketParts parts, const TunOffload& offload) {
    size_t size = 0;
    for (auto part : parts) size += part.size();
    auto room = allocateSendPacket(size);
    if (!room) return;
    size_t at = 0;
    for (auto part : parts) {
      if (!part.empty()) std::memcpy(room->data() + at, part.data(), part.size());
      at += part.size();
    }
    sendOffloadPacket(*room, offload);
  }
  // The offload facts of the packet receivePacket returned last.
  virtual TunOffload receivedOffload() const { return {}; }

  // Ends the session: the device is detached; later calls fail.
  virtual void end() = 0;
};

class TunAdapter {
 public:
  virtual ~TunAdapter() = default;

  virtual const std::string& name() const = 0;  // the friendly name
  virtual NetLuid luid() const = 0;
  // Starts the (only) session; capacity is a power of two between
  // tunMinRingCapacity and tunMaxRingCapacity.
  virtual Result<std::unique_ptr<TunSession>> startSession(size_t capacity) = 0;
  // As startSession, with segmentation and checksum offload where the system
  // has it (see TunSession::segmentOffload); a plain session elsewhere.
  virtual Result<std::unique_ptr<TunSession>> startOffloadSession(size_t capacity) {
    return startSession(capacity);
  }
  // Closes the adapter. An adapter that this handle created is deleted; an
  // opened one stays. Sessions must have ended. The destructor closes too.
  virtual void close() = 0;
};

// Creates an adapter with the friendly name. tunnelType is recorded only where
// the system keeps it; requestedGuid likewise (see above), the all-zero GUID
// meaning none (the system picks one).
Result<std::unique_ptr<TunAdapter>> createTunAdapter(std::string_view name,
                                                     std::string_view tunnelType,
                                                     const Guid& requestedGuid);
// Opens the existing adapter with the friendly name; ErrorKind::NotFound when
// there is none.
Result<std::unique_ptr<TunAdapter>> openTunAdapter(std::string_view name);

}  // namespace vantik::platform
