// Names of the engine's own threads, as debuggers, `top -H` and the process
// explorer show them.
#pragma once

#include <string_view>

namespace vantik::platform {

// Names the calling thread. On Linux the name is cut to 15 bytes. Failure is
// ignored: a name is a diagnostic aid only.
void setThreadName(std::string_view name);

}  // namespace vantik::platform
