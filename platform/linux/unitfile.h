// The text of systemd unit files as the service manager stand-in writes
// them: command lines turned into ExecStart and back, one-line values with
// specifiers escaped. No I/O; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantik::platform::unitfile {

// An invalid-argument error (EINVAL) with this message.
Error invalid(std::string message);

// The command line as the Windows service manager reads it: the program name
// runs to the next quote when it begins with one (nothing is escaped in it),
// otherwise to the first blank; arguments follow the standard rules.
std::vector<std::string> splitCommandLine(std::string_view s);

// Whether s holds a control character (below 0x20, or 0x7f).
bool hasControl(std::string_view s);

// One ExecStart argument: double-quoted with C escapes, specifiers (%) and
// variables ($) doubled so that systemd expands neither.
std::string systemdQuote(std::string_view arg);

// The ExecStart value of a command line whose program is an absolute path.
Result<std::string> execStartOf(std::string_view commandLine);

// The reverse of execStartOf, for ExecStart lines as this file writes them and
// for plain ones (words, quotes, backslash escapes).
std::vector<std::string> splitExecStart(std::string_view v);

// A one-line unit value with specifiers escaped; what names it in errors.
Result<std::string> unitText(std::string_view what, std::string_view text);

// The reverse of unitText.
std::string unescapeText(std::string_view v);

}  // namespace vantik::platform::unitfile
