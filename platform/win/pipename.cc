#include "platform/pipename.h"

namespace vantik::platform {

std::string localPipePath(std::string_view pipeName) { return std::string(pipeName); }

}  // namespace vantik::platform
