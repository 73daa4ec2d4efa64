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
// Anything else first sends what is held, so the order of packets is kept.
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

class SegmentBatcher {
 public:
  // Receives each packet to send; the bytes are valid during the call.
  using Output = std::function<void(std::span<const uint8_t>, const platform::TunOffload&)>;

  explicit SegmentBatcher(Output output);

  // One IP packet (its TCP checksum field is overwritten in place).
  void push(std::span<uint8_t> packet);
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
  };
  static bool parse(std::span<const uint8_t> p, Tcp& t);
  bool joins(std::span<const uint8_t> p, const Tcp& t) const;

  Output output_;
  std::vector<uint8_t> buf_;  // the held super-segment, its headers from the first
  size_t len_ = 0;            // bytes held in buf_
  Tcp held_;                  // the first segment's layout
  size_t count_ = 0;          // segments joined in buf_
  uint32_t nextSeq_ = 0;      // the sequence number that continues buf_
};

// Writes the pseudo-header sum (not complemented) into the TCP or UDP
// checksum field of a whole IPv4 or IPv6 packet with no extension headers:
// the start value of a checksum a device completes.
void setPartialChecksum(std::span<uint8_t> packet);

}  // namespace vantik::proxycore
