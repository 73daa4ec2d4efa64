// Names for the threads that base itself starts (the deadline timer). base
// makes no system calls: the program installs the platform's naming call at
// its start, and until then naming does nothing.
#pragma once

#include <string_view>

namespace vantik {

using ThreadNamer = void (*)(std::string_view name);

// Installs the call that names the calling thread; any thread, any time.
void setThreadNamer(ThreadNamer namer);
// Names the calling thread through the installed call, if any.
void nameThisThread(std::string_view name);

}  // namespace vantik
