// The DNS answers that come from outside: the engine's stub resolver
// (parseAnswerA) and the proxy core's resolver (parseAnswer) read the same
// arbitrary message under the ID its first two bytes carry. Every address
// either returns is IPv4 and lies in the message as a record's four bytes;
// the stub's list has no duplicates and, when both accept, is the core's list
// without duplicates or a prefix of it (the stub keeps the records before a
// cut). The core's TTL is 0 without records. The stub's query of a name taken
// from the input reads back to that name.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/dns.h"
#include "proxycore/dns/message.h"

using vantik::IPAddr;

namespace {

bool inMessage(std::span<const uint8_t> m, const IPAddr& a) {
  if (!a.is4()) return false;
  auto b = a.as4();
  return std::search(m.begin() + 12, m.end(), b.begin(), b.end()) != m.end();
}

void checkQuery(std::string_view host) {
  std::vector<uint8_t> q = vantik::net::dnsQueryA(host, 0x1234);
  if (q.empty()) return;
  if (q.size() < 17 || q[0] != 0x12 || q[1] != 0x34 || q[4] != 0 || q[5] != 1) std::abort();
  std::string back;
  size_t n = vantik::proxycore::dns::readName(std::span<const uint8_t>(q).subspan(12), back);
  if (n == 0 || 12 + n + 4 != q.size()) std::abort();
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (back != host) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> m(data, size);
  const uint16_t id = size >= 2 ? static_cast<uint16_t>(data[0] << 8 | data[1]) : 0;

  auto stub = vantik::net::parseAnswerA(m, id);
  auto core = vantik::proxycore::dns::parseAnswer(m, id);
  if (stub) {
    if (stub->empty()) std::abort();
    for (size_t i = 0; i < stub->size(); ++i) {
      if (!inMessage(m, (*stub)[i])) std::abort();
      if (std::find(stub->begin(), stub->begin() + static_cast<ptrdiff_t>(i), (*stub)[i]) !=
          stub->begin() + static_cast<ptrdiff_t>(i)) {
        std::abort();
      }
    }
  }
  if (core) {
    if (core->rcode > 15) std::abort();
    if (core->addrs.empty() && core->ttl != 0) std::abort();
    for (const auto& a : core->addrs) {
      if (!inMessage(m, a)) std::abort();
    }
  }
  if (stub && core) {
    std::vector<IPAddr> unique;
    for (const auto& a : core->addrs) {
      if (std::find(unique.begin(), unique.end(), a) == unique.end()) unique.push_back(a);
    }
    if (stub->size() > unique.size() || !std::equal(stub->begin(), stub->end(), unique.begin())) {
      std::abort();
    }
  }
  checkQuery(std::string_view(reinterpret_cast<const char*>(data), std::min<size_t>(size, 300)));
  return 0;
}
