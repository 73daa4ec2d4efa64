// Errors from operating-system calls: "op: system text", with the native code.
#pragma once

#include <string_view>

#include "base/error.h"

namespace vantik::platform {

// errno on Linux, a Win32 error code on Windows; the message is the system's text.
Error osError(std::string_view op, int err);

}  // namespace vantik::platform
