// Where the control pipe lives on this platform.
#pragma once

#include <string>
#include <string_view>

namespace vantik::platform {

// The listener path for a Windows pipe name such as \\.\pipe\VantikVPN: the name
// itself on Windows; /run/vantik/VantikVPN.sock on Linux.
std::string localPipePath(std::string_view pipeName);

}  // namespace vantik::platform
