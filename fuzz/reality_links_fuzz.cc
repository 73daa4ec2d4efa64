// Feeds arbitrary page bodies to the crawl's link collection. Every path it
// keeps must hold no '.' and no '"' and be no longer than the page.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proxycore/reality/crawl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string_view base = "https://example.com";
  for (const auto& p : vantik::proxycore::reality::extractPaths(body, base)) {
    if (p.find('.') != std::string::npos || p.find('"') != std::string::npos) std::abort();
    if (p.size() > size) std::abort();
  }
  return 0;
}
