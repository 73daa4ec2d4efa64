// Feeds arbitrary text to the core's document loader. A refusal must say what
// is wrong; an accepted document must have its invariants: at least one
// outbound, every rule naming one of them, in-range ports and a tunnel name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proxycore/config/load.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = vantik::proxycore::config::parseSettings(text);
  if (!r.ok()) {
    if (r.error().message().empty()) std::abort();
    return 0;
  }
  if (r->outbounds.empty() || r->tun.name.empty()) std::abort();
  for (const auto& rule : r->rules) {
    if (rule.outbound >= r->outbounds.size()) std::abort();
    for (const auto& p : rule.ports) {
      if (p.first > p.last) std::abort();
    }
  }
  return 0;
}
