#include "net/dns.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "base/format.h"
#include "platform/udp.h"

namespace vantik::net {

namespace {

constexpr Duration kStubTry = std::chrono::seconds(4);

uint16_t randomID() {
  uint16_t id = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1) {
    id = static_cast<uint16_t>(Clock::now().time_since_epoch().count());
  }
  return id;
}

// Skips a (possibly compressed) name at p; the offset after it, or 0.
size_t skipName(std::span<const uint8_t> m, size_t p) {
  for (int labels = 0; labels < 128; ++labels) {
    if (p >= m.size()) return 0;
    uint8_t l = m[p];
    if (l == 0) return p + 1;
    if ((l & 0xC0) == 0xC0) return p + 2 <= m.size() ? p + 2 : 0;
    if ((l & 0xC0) != 0) return 0;
    p += size_t{l} + 1;
  }
  return 0;
}

}  // namespace

std::vector<uint8_t> dnsQueryA(std::string_view host, uint16_t id) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return {};
  std::vector<uint8_t> q = {
      static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  for (;;) {
    size_t dot = host.find('.', start);
    std::string_view label =
        host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
    if (label.empty() || label.size() > 63) return {};
    q.push_back(static_cast<uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

Result<std::vector<IPAddr>> parseAnswerA(std::span<const uint8_t> m, uint16_t id) {
  if (m.size() < 12) return Error("short DNS answer");
  if ((m[0] << 8 | m[1]) != id) return Error("DNS answer with another ID");
  if ((m[2] & 0x80) == 0) return Error("DNS message is not an answer");
  int rcode = m[3] & 0x0F;
  if (rcode == 3) return Error("no such host", ErrorKind::NotFound);
  if (rcode != 0) return Error(format("DNS server failure (RCODE %d)", rcode));
  size_t qd = size_t(m[4] << 8 | m[5]), an = size_t(m[6] << 8 | m[7]);
  size_t p = 12;
  for (size_t i = 0; i < qd; ++i) {
    p = skipName(m, p);
    if (p == 0 || p + 4 > m.size()) return Error("malformed DNS answer");
    p += 4;
  }
  std::vector<IPAddr> out;
  for (size_t i = 0; i < an; ++i) {
    p = skipName(m, p);
    if (p == 0 || p + 10 > m.size()) break;  // a cut answer keeps the records before
    uint16_t type = static_cast<uint16_t>(m[p] << 8 | m[p + 1]);
    uint16_t cls = static_cast<uint16_t>(m[p + 2] << 8 | m[p + 3]);
    size_t rdlen = size_t(m[p + 8] << 8 | m[p + 9]);
    p += 10;
    if (p + rdlen > m.size()) break;
    if (type == 1 && cls == 1 && rdlen == 4) {
      IPAddr ip = IPAddr::from4(std::array<uint8_t, 4>{m[p], m[p + 1], m[p + 2], m[p + 3]});
      if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
    }
    p += rdlen;
  }
  if (out.empty()) return Error("no IPv4 address in the DNS answer", ErrorKind::NotFound);
  return out;
}

Result<std::vector<IPAddr>> StubResolver::lookupIPv4(const Context& ctx,
                                                     const std::string& host) const {
  const uint16_t id = randomID();
  std::vector<uint8_t> q = dnsQueryA(host, id);
  if (q.empty()) return Error(format("lookup %s: invalid host name", host));
  const size_t qlen = q.size();
  // Only an answer to this question counts; anything else is passed over.
  auto matches = [&](std::span<const uint8_t> a) {
    return a.size() >= qlen && a[0] == q[0] && a[1] == q[1] && (a[2] & 0x80) != 0 &&
           std::equal(q.begin() + 12, q.end(), a.begin() + 12,
                      [](uint8_t x, uint8_t y) { return std::tolower(x) == std::tolower(y); });
  };
  Error last("no answer");
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto a = platform::exchangeUDP4(ctx, server_, q, kStubTry, matches);
    if (!a) {
      last = a.error();
      if (ctx.cancelled() || !a.error().is(ErrorKind::Timeout)) break;
      continue;
    }
    auto ips = parseAnswerA(*a, id);
    if (!ips)
      return Error::withCause(format("lookup %s: %s", host, ips.error().message()), ips.error());
    return ips;
  }
  return Error::withCause(format("lookup %s: %s", host, last.message()), last);
}

}  // namespace vantik::net
