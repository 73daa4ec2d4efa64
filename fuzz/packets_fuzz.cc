// Feeds arbitrary bytes to parseDNSPacket as a received packet (addressed both
// to a fixed DNS address and to the one the bytes name, so that the later
// checks are reached) and to servfail. An accepted query must lie inside the
// packet; a rebuilt packet must parse back to the same query; a SERVFAIL reply
// must keep the ID and QDCOUNT and be no longer than the query.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "net/packets.h"

namespace {

void checkServfail(std::span<const uint8_t> q) {
  std::vector<uint8_t> r = vantik::net::servfail(q);
  if (r.empty()) return;
  if (r.size() < 17 || r.size() > q.size()) std::abort();
  if (std::memcmp(r.data(), q.data(), 2) != 0 || r[4] != 0 || r[5] != 1) std::abort();
  if ((r[2] & 0xFE) != 0x80 || r[3] != 0x82) std::abort();
  for (int i = 6; i < 12; ++i) {
    if (r[i] != 0) std::abort();
  }
}

void checkParse(std::span<const uint8_t> pkt, const vantik::net::IPv4Bytes& dnsIP) {
  vantik::net::DNSPacket p = vantik::net::parseDNSPacket(pkt, dnsIP);
  if (!p.ok) {
    if (p.port != 0 || !p.query.empty()) std::abort();
    return;
  }
  if (p.query.data() < pkt.data() || p.query.data() + p.query.size() > pkt.data() + pkt.size()) {
    std::abort();
  }
  std::vector<uint8_t> back = vantik::net::buildUDPPacket(p.port, 53, p.query, 1, p.client, dnsIP);
  vantik::net::DNSPacket again = vantik::net::parseDNSPacket(back, dnsIP);
  if (!again.ok || again.port != p.port || again.client != p.client ||
      again.query.size() != p.query.size() ||
      (!p.query.empty() && std::memcmp(again.query.data(), p.query.data(), p.query.size()) != 0)) {
    std::abort();
  }
  checkServfail(p.query);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  checkParse(in, {10, 111, 222, 53});
  if (size >= 20) checkParse(in, {data[16], data[17], data[18], data[19]});
  checkServfail(in);
  return 0;
}
