// The queries the "dns-out" outbound reads from the machine's applications:
// planAnswer on arbitrary bytes. A message that is not a query is dropped; an
// answer it makes keeps the ID and the question, sets QR, carries no records
// and is no longer than the query; a name it resolves lies at the front of
// the question, reads back to its text, makes the resolver's query with the
// same question, and the answer made with addresses from the input reads
// back (parseAnswer) to those addresses and that TTL. No answer is taken as
// a query.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "proxycore/dns/message.h"

using namespace vantik::proxycore::dns;
using vantik::IPAddr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> q(data, size);
  Plan plan = planAnswer(q);
  switch (plan.action) {
    case Plan::Action::Drop:
      if (size >= 12 && (data[2] & 0x80) == 0) std::abort();
      return 0;
    case Plan::Action::Answer: {
      const auto& a = plan.answer;
      if (a.size() < 12 || a.size() > size || std::memcmp(a.data(), data, 2) != 0) std::abort();
      if ((a[2] & 0x80) == 0 || (a[3] & 0x0f) > kRcodeRefused || a[6] | a[7] | a[8] | a[9]) {
        std::abort();
      }
      if (a[10] | a[11] || std::memcmp(a.data() + 12, data + 12, a.size() - 12) != 0) std::abort();
      if (planAnswer(a).action != Plan::Action::Drop) std::abort();
      return 0;
    }
    case Plan::Action::ResolveA:
      break;
  }
  const size_t n = plan.qname.size();
  if (n == 0 || 12 + n + 4 > size || std::memcmp(plan.qname.data(), data + 12, n) != 0) {
    std::abort();
  }
  std::string text;
  if (readName(plan.qname, text) != n || text != plan.name) std::abort();
  const uint16_t id = static_cast<uint16_t>(data[0] << 8 | data[1]);
  std::vector<uint8_t> ours = buildQuery(id, plan.qname, kTypeA);
  if (ours.size() != 12 + n + 4 || std::memcmp(ours.data() + 12, data + 12, n + 4) != 0) {
    std::abort();
  }

  // Up to four addresses and a TTL from the bytes after the question.
  std::vector<IPAddr> addrs;
  size_t at = 12 + n + 4;
  uint32_t ttl = 300;
  if (at + 4 <= size) {
    std::memcpy(&ttl, data + at, 4);
    at += 4;
  }
  for (; at + 4 <= size && addrs.size() < 4; at += 4) {
    addrs.push_back(
        IPAddr::from4(std::array<uint8_t, 4>{data[at], data[at + 1], data[at + 2], data[at + 3]}));
  }
  for (uint8_t rcode : {kRcodeNoError, kRcodeServFail}) {
    std::vector<uint8_t> answer = answerA(q, rcode, addrs, ttl);
    auto back = parseAnswer(answer, id);
    if (!back || back->rcode != rcode) std::abort();
    const auto& want = rcode == kRcodeNoError ? addrs : std::vector<IPAddr>{};
    if (back->addrs != want || (!want.empty() && back->ttl != ttl)) std::abort();
    if (planAnswer(answer).action != Plan::Action::Drop) std::abort();
  }
  return 0;
}
