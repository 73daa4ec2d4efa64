// Joins the consecutive full-sized TCP segments that the stack emits for one
// connection into one super-segment, for a device with segmentation offload
// (platform::TunOffload) that cuts it back into exactly those segments: one
// write moves up to 64 KiB instead of one segment. Every TCP packet leaves
// with a partial checksum (the pseudo-header sum) for the device to finish,
// whatever its checksum field held.
//
// Segments are joined while each continues the previous one's sequence with
// the same addresses, ports, acknowledgment, window and options, carries only
// ACK (and PSH) and the ones before it are full (the first segment's size).
// A connection with large segments names its wire MSS: its segments are cut
// to that size, and any of its segments join.
// Anything else first sends what is held, so the order of packets is kept.
// A super-segment leaves in parts: its headers, then the payloads, each from
// where it lies when the packet's owner can be kept alive until then (a pin),
// else copied.
//
// Threads: one thread (the stack's). Errors: none; packets that are not IP
// pass through untouched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "platform/tun.h"

namespace vantik::proxycore {

using platform::PacketParts;

class SegmentBatcher {
 public:
  // Receives each packet to send; the bytes are valid during the call.
  using Output = std::function<void(PacketParts, const platform::TunOffload&)>;
  // Keeps a packet's owner (and so its bytes) alive, and lets it go; {}:
  // none (payloads are copied).
  struct Pin {
    void (*retain)(void*);
    void (*release)(void*);
  };

  explicit SegmentBatcher(Output output, Pin pin = {});
  ~SegmentBatcher();
  SegmentBatcher(const SegmentBatcher&) = delete;
  SegmentBatcher& operator=(const SegmentBatcher&) = delete;

  // One IP packet (its TCP checksum field is overwritten in place). With an
  // owner and a pin, its payload may be sent from where it lies, later.
  // wireMss: the segment size on the wire of a connection with large
  // segments; 0: the packet is a segment as it will be on the wire.
  void push(std::span<uint8_t> packet, void* owner = nullptr, uint16_t wireMss = 0);
  // Sends the segments held.
  void flush();
  bool holding() const { return len_ > 0; }

 private:
  struct Tcp {
    bool v6 = false;
    size_t ipLen = 0;   // IP header bytes
    size_t tcpLen = 0;  // TCP header bytes (with options)
    size_t payload = 0;
    uint32_t seq = 0;
    uint8_t flags = 0;
    uint16_t wireMss = 0;  // of a connection with large segments
  };
  static bool parse(std::span<const uint8_t> p, Tcp& t);
  bool joins(std::span<const uint8_t> p, const Tcp& t) const;
  // The size the held super-segment is cut into.
  uint16_t segmentSize() const {
    return held_.wireMss != 0 ? held_.wireMss : static_cast<uint16_t>(held_.payload);
  }
  // Adds a payload to the held super-segment.
  void hold(std::span<const uint8_t> payload, void* owner);
  void sendOne(std::span<uint8_t> packet, const platform::TunOffload& off);

  // The most parts of one super-segment.
  static constexpr size_t kMaxParts = 64;

  Output output_;
  Pin pin_;
  std::vector<uint8_t> buf_;                     // the first's headers, then the payloads copied
  size_t used_ = 0;                              // bytes used in buf_
  std::vector<std::span<const uint8_t>> parts_;  // the headers, then each payload
  std::vector<void*> owners_;                    // retained for parts_
  size_t len_ = 0;                               // bytes held in all
  Tcp held_;                                     // the first segment's layout
  size_t count_ = 0;                             // segments joined in buf_
  uint32_t nextSeq_ = 0;                         // the sequence number that continues buf_
};

// Writes the pseudo-header sum (not complemented) into the TCP or UDP
// checksum field of a whole IPv4 or IPv6 packet with no extension headers:
// the start value of a checksum a device completes.
void setPartialChecksum(std::span<uint8_t> packet);
// The same for a packet of `size` bytes of which `headers` holds the front
// (at least the IP header and the transport header's checksum field).
void setPartialChecksum(std::span<uint8_t> headers, size_t size);

}  // namespace vantik::proxycore
