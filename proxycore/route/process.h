// The "process" condition of a routing rule.
//
// An entry, with every "\" turned into "/", is one of three kinds: ending in
// "/", a folder that matches every executable path beginning with it;
// holding no "/", a name, from which a trailing lower-case ".exe" is removed
// and which must equal the process's name; otherwise a full path that must
// equal the executable path. The process's path is taken as the system
// reports it with "\" turned into "/"; its name is the path's last element
// with a trailing ".exe" removed only when written exactly so, in lower case.
// All comparisons are byte-exact and case-sensitive.
//
// Immutable after construction; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantik::proxycore::route {

class ProcessMatcher {
 public:
  ProcessMatcher() = default;
  explicit ProcessMatcher(const std::vector<std::string>& entries);

  bool empty() const { return folders_.empty() && names_.empty() && paths_.empty(); }
  // Whether the process with this executable path matches any entry.
  bool matches(std::string_view executablePath) const;

 private:
  std::vector<std::string> folders_;
  std::vector<std::string> names_;
  std::vector<std::string> paths_;
};

}  // namespace vantik::proxycore::route
