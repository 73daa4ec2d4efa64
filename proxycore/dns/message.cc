#include "proxycore/dns/message.h"

#include <algorithm>

namespace vantik::proxycore::dns {

namespace {

constexpr size_t kHeader = 12;

uint16_t be16(std::span<const uint8_t> m, size_t at) {
  return static_cast<uint16_t>(m[at] << 8 | m[at + 1]);
}

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}

// The length of a possibly compressed name at the front of m, 0 if invalid.
size_t skipName(std::span<const uint8_t> m) {
  size_t at = 0;
  while (at < m.size()) {
    uint8_t len = m[at];
    if (len == 0) return at + 1;
    if ((len & 0xc0) == 0xc0) return at + 2 <= m.size() ? at + 2 : 0;
    if ((len & 0xc0) != 0) return 0;
    at += 1 + len;
  }
  return 0;
}

// The response header and question of query with the given rcode and answer count.
std::vector<uint8_t> responseHead(std::span<const uint8_t> query, size_t questionEnd, uint8_t rcode,
                                  uint16_t answers) {
  std::vector<uint8_t> out(query.begin(), query.begin() + static_cast<ptrdiff_t>(questionEnd));
  // QR, the query's opcode and RD; RA; the rcode.
  out[2] = static_cast<uint8_t>(0x80 | (query[2] & 0x79));
  out[3] = static_cast<uint8_t>(0x80 | (rcode & 0x0f));
  out[4] = 0;
  out[5] = questionEnd > kHeader ? 1 : 0;
  out[6] = static_cast<uint8_t>(answers >> 8);
  out[7] = static_cast<uint8_t>(answers);
  std::fill(out.begin() + 8, out.begin() + 12, 0);
  return out;
}

// The end of the single question of a query, 0 if it has not exactly one readable question.
size_t questionEnd(std::span<const uint8_t> query) {
  if (query.size() < kHeader || be16(query, 4) != 1) return 0;
  std::string ignored;
  size_t n = readName(query.subspan(kHeader), ignored);
  if (n == 0 || kHeader + n + 4 > query.size()) return 0;
  return kHeader + n + 4;
}

}  // namespace

size_t readName(std::span<const uint8_t> msg, std::string& text) {
  text.clear();
  size_t at = 0;
  while (at < msg.size()) {
    uint8_t len = msg[at];
    if (len == 0) {
      if (at + 1 > 255) return 0;
      return at + 1;
    }
    if (len > 63 || at + 1 + len > msg.size()) return 0;  // a pointer or a label cut short
    if (!text.empty()) text += '.';
    text.append(reinterpret_cast<const char*>(msg.data()) + at + 1, len);
    at += 1 + len;
  }
  return 0;
}

Plan planAnswer(std::span<const uint8_t> query) {
  Plan plan;
  if (query.size() < kHeader || (query[2] & 0x80) != 0) return plan;  // not a query
  const uint8_t opcode = (query[2] >> 3) & 0x0f;
  size_t end = questionEnd(query);
  if (opcode != 0 || end == 0) {
    // Refuse what is a query but not one standard question; keep its
    // question when there is one readable.
    plan.action = Plan::Action::Answer;
    plan.answer = responseHead(query, end == 0 ? kHeader : end, kRcodeRefused, 0);
    return plan;
  }
  const uint16_t type = be16(query, end - 4);
  const uint16_t klass = be16(query, end - 2);
  if (klass == 1 && type == kTypeA) {
    plan.action = Plan::Action::ResolveA;
    size_t n = readName(query.subspan(kHeader), plan.name);
    plan.qname.assign(query.begin() + kHeader, query.begin() + static_cast<ptrdiff_t>(kHeader + n));
    return plan;
  }
  plan.action = Plan::Action::Answer;
  const bool aaaa = klass == 1 && type == kTypeAAAA;
  plan.answer = responseHead(query, end, aaaa ? kRcodeNoError : kRcodeRefused, 0);
  return plan;
}

std::vector<uint8_t> answerA(std::span<const uint8_t> query, uint8_t rcode,
                             const std::vector<IPAddr>& addrs, uint32_t ttl) {
  std::vector<IPAddr> v4;
  if (rcode == kRcodeNoError) {
    for (const auto& a : addrs) {
      if (a.unmap().is4()) v4.push_back(a.unmap());
    }
  }
  size_t end = questionEnd(query);
  auto out = responseHead(query, end == 0 ? kHeader : end, rcode,
                          static_cast<uint16_t>(std::min<size_t>(v4.size(), 64)));
  for (size_t i = 0; i < v4.size() && i < 64; ++i) {
    put16(out, 0xc00c);  // the question's name
    put16(out, kTypeA);
    put16(out, 1);
    put32(out, ttl);
    put16(out, 4);
    auto b = v4[i].as4();
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

std::vector<uint8_t> buildQuery(uint16_t id, std::span<const uint8_t> qname, uint16_t type) {
  std::vector<uint8_t> out;
  put16(out, id);
  put16(out, 0x0100);  // RD
  put16(out, 1);
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  out.insert(out.end(), qname.begin(), qname.end());
  put16(out, type);
  put16(out, 1);
  return out;
}

Result<Answer> parseAnswer(std::span<const uint8_t> m, uint16_t id) {
  if (m.size() < kHeader) return Error("a DNS response shorter than its header");
  if (be16(m, 0) != id || (m[2] & 0x80) == 0) return Error("not the response to our DNS query");
  Answer out;
  out.rcode = m[3] & 0x0f;
  const uint16_t qd = be16(m, 4), an = be16(m, 6);
  size_t at = kHeader;
  for (uint16_t i = 0; i < qd; ++i) {
    size_t n = skipName(m.subspan(at));
    if (n == 0 || at + n + 4 > m.size()) return Error("a DNS response cut short");
    at += n + 4;
  }
  bool first = true;
  for (uint16_t i = 0; i < an; ++i) {
    size_t n = skipName(m.subspan(at));
    if (n == 0 || at + n + 10 > m.size()) return Error("a DNS response cut short");
    at += n;
    const uint16_t type = be16(m, at), klass = be16(m, at + 2);
    const uint32_t ttl = static_cast<uint32_t>(be16(m, at + 4)) << 16 | be16(m, at + 6);
    const uint16_t len = be16(m, at + 8);
    at += 10;
    if (at + len > m.size()) return Error("a DNS response cut short");
    if (type == kTypeA && klass == 1 && len == 4) {
      out.addrs.push_back(
          IPAddr::from4(std::array<uint8_t, 4>{m[at], m[at + 1], m[at + 2], m[at + 3]}));
      out.ttl = first ? ttl : std::min(out.ttl, ttl);
      first = false;
    }
    at += len;
  }
  return out;
}

}  // namespace vantik::proxycore::dns
