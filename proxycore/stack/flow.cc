#include "proxycore/stack/flow.h"

namespace vantik::proxycore {

std::string Endpoint::toString() const {
  std::string a = addr.toString();
  if (addr.is6()) a = "[" + a + "]";
  return a + ":" + std::to_string(port);
}

}  // namespace vantik::proxycore
