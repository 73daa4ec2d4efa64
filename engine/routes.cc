#include "engine/routes.h"

namespace vantik {
namespace {

// The address with the bit at index `bit` (0 the most significant bit of the
// address) set or cleared.
IPAddr withBit(const IPAddr& a, int bit, bool on) {
  std::array<uint8_t, 16> b = a.as16();
  int at = bit + (a.is4() ? 96 : 0);
  uint8_t mask = static_cast<uint8_t>(0x80 >> (at % 8));
  if (on) {
    b[at / 8] |= mask;
  } else {
    b[at / 8] &= static_cast<uint8_t>(~mask);
  }
  if (a.is4()) return IPAddr::from4(std::array<uint8_t, 4>{b[12], b[13], b[14], b[15]});
  return IPAddr::from16(b);
}

void subtractInto(const IPPrefix& p, const IPPrefix& e, std::vector<IPPrefix>& out) {
  if (!p.isValid()) return;  // covers nothing
  if (!e.isValid()) {        // removes nothing
    out.push_back(p);
    return;
  }
  if (e.bits() <= p.bits() && e.contains(p.addr())) return;  // p lies inside e
  if (p.bits() < e.bits() && p.contains(e.addr())) {
    // e lies strictly inside p: split p into its halves. The low half clears
    // the next bit, so a p given with host bits set still splits correctly.
    int next = p.bits();
    subtractInto(IPPrefix(withBit(p.addr(), next, false), next + 1), e, out);
    subtractInto(IPPrefix(withBit(p.addr(), next, true), next + 1), e, out);
    return;
  }
  out.push_back(p);  // disjoint
}

}  // namespace

const std::vector<IPPrefix>& tunnelCandidates() {
  static const std::vector<IPPrefix> candidates = {
      mustParsePrefix("10.111.222.1/24"),
      mustParsePrefix("172.16.9.1/24"),
      mustParsePrefix("192.168.20.1/24"),
      mustParsePrefix("169.254.19.1/24"),
  };
  return candidates;
}

std::vector<IPPrefix> subtractPrefix(const IPPrefix& p, const IPPrefix& e) {
  std::vector<IPPrefix> out;
  subtractInto(p, e, out);
  return out;
}

std::vector<IPPrefix> tunnelRoutes(const IPAddr& server) {
  std::vector<IPPrefix> exclusions;
  exclusions.reserve(excludedRanges.size() + 1);
  for (std::string_view r : excludedRanges) exclusions.push_back(mustParsePrefix(r));
  if (server.is4()) exclusions.emplace_back(server, 32);

  std::vector<IPPrefix> routes = {IPPrefix(IPAddr::from4(uint32_t{0}), 0)};
  for (const IPPrefix& e : exclusions) {
    std::vector<IPPrefix> next;
    next.reserve(routes.size() + 32);
    for (const IPPrefix& p : routes) subtractInto(p, e, next);
    routes = std::move(next);
  }
  return routes;
}

IPPrefix chooseTunnelAddress(const std::vector<IPPrefix>& others) {
  const auto& candidates = tunnelCandidates();
  for (const IPPrefix& c : candidates) {
    IPPrefix network = c.masked();
    bool collides = false;
    for (const IPPrefix& o : others) {
      if (!o.is4()) continue;
      if (network.overlaps(o)) {
        collides = true;
        break;
      }
    }
    if (!collides) return c;
  }
  return candidates.front();
}

}  // namespace vantik
