#include "platform/pipename.h"

namespace vantik::platform {

std::string localPipePath(std::string_view pipeName) {
  auto slash = pipeName.find_last_of('\\');
  std::string_view base = slash == std::string_view::npos ? pipeName : pipeName.substr(slash + 1);
  return "/run/vantik/" + std::string(base) + ".sock";
}

}  // namespace vantik::platform
