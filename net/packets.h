// The IPv4/UDP and DNS packet work of DNS-only mode: picking a client's query
// out of a packet received from the adapter, wrapping a reply into a complete
// IPv4/UDP packet, and the minimal SERVFAIL reply.
//
// The functions keep no state, allocate only their result and may be called
// from any number of threads at once. Header fields are big-endian on the wire;
// ports are returned and taken in host order.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace vantik::net {

// An IPv4 address as its four bytes in network order (10.111.222.53 is
// {10, 111, 222, 53}).
using IPv4Bytes = std::array<uint8_t, 4>;

// What parseDNSPacket found. When ok is false the other members are zero.
struct DNSPacket {
  bool ok = false;
  IPv4Bytes client{};                // the packet's source address
  uint16_t port = 0;                 // the client's UDP source port
  std::span<const uint8_t> query{};  // the DNS message, a view into the packet
};

// Accepts an unfragmented IPv4/UDP packet addressed to dnsIP, port 53, and
// returns the client's address and port and the UDP payload (up to the UDP
// length; it may be empty). Neither checksum is verified and IP options are
// skipped unread. The query is a view into pkt: copy it before pkt goes away.
DNSPacket parseDNSPacket(std::span<const uint8_t> pkt, const IPv4Bytes& dnsIP);

// Largest payload of an IPv4/UDP packet (65,535 − 20 − 8).
inline constexpr size_t maxUDPPayload = 65507;

// A complete IPv4/UDP packet of payload.size() + 28 bytes: a 20-byte header
// without options (don't-fragment set, TTL 64), both checksums filled in.
// payload must not exceed maxUDPPayload bytes.
std::vector<uint8_t> buildUDPPacket(uint16_t srcPort, uint16_t dstPort,
                                    std::span<const uint8_t> payload, uint16_t id,
                                    const IPv4Bytes& src, const IPv4Bytes& dst);

// A SERVFAIL reply to query: its header (ID and QDCOUNT kept, QR and RA set,
// RD kept, RCODE 2, the other counts zero) and its one question, nothing else.
// Empty when the query is shorter than a header, does not hold exactly one
// question, uses a compressed or reserved label in it, or ends inside it.
std::vector<uint8_t> servfail(std::span<const uint8_t> query);

}  // namespace vantik::net
