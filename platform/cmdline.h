// Command lines by the Windows rules: how CreateProcess's command line and a
// service's image path hold a list of arguments. Portable, for the Linux
// stand-in of the service manager as well.
#pragma once

#include <string>
#include <string_view>

namespace vantik::platform {

// One argument that CommandLineToArgvW and the C runtime split back into
// exactly that argument: in double quotes when it is empty or holds a space,
// tab, newline, vertical tab or double quote; inside the quotes, a quote and
// the backslashes before it (or before the closing quote) are escaped with
// backslashes.
std::string quoteArgument(std::string_view arg);
std::wstring quoteArgument(std::wstring_view arg);

}  // namespace vantik::platform
