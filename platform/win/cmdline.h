// Command lines of child processes on Windows.
#pragma once

#include <string>
#include <string_view>

namespace vantik::platform::win {

// One argument for a command line that CommandLineToArgvW and the C runtime
// split back into exactly that argument: in double quotes when it is empty or
// holds white space or a quote; inside the quotes, a quote and the backslashes
// before it (or before the closing quote) are escaped with backslashes.
std::wstring quoteArgument(std::wstring_view arg);

}  // namespace vantik::platform::win
