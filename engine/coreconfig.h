// The proxy core's configuration document and the bypass matcher list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vantik {

// The document for one bring-up attempt: compact JSON on one line, keys in
// ascending byte order at every level, no trailing line break. outbound is the
// key's outbound (with "address" filled in); the bypass rule and the "direct"
// outbound are added only when both matchers and interfaceName are non-empty.
Result<std::string> coreConfig(const JsonValue& outbound, const std::string& adapterName,
                               const std::vector<std::string>& matchers,
                               const std::string& interfaceName);

// The process matchers for a request's bypass list: for each of the first 100
// entries that is at most 400 bytes and an absolute executable path in this
// platform's form (platform::isBypassExecutablePath), its path with "/"
// separators, its file name and the file name in lower case, each string
// once, in the order first produced.
std::vector<std::string> bypassMatchers(const std::vector<std::string>& bypass);
// The same with the executable-path pattern given (say isExecutablePath, the
// Windows form, on any platform).
std::vector<std::string> bypassMatchersWith(const std::vector<std::string>& bypass,
                                            bool (*isPath)(std::string_view));

// Whether the whole entry is a drive-letter path of an executable: one letter,
// ":", "\", one or more characters other than < > " | ? * and control
// characters (0 to 31), then ".exe"; letters compared without regard to case.
bool isExecutablePath(std::string_view entry);

}  // namespace vantik
