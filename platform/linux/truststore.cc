#include "platform/truststore.h"

namespace vantik::platform {

Result<std::vector<std::vector<uint8_t>>> systemRootCertificates() {
  return std::vector<std::vector<uint8_t>>{};
}

}  // namespace vantik::platform
