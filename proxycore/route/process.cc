#include "proxycore/route/process.h"

#include <algorithm>

namespace vantik::proxycore::route {

namespace {

std::string slashes(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string_view withoutExe(std::string_view s) {
  if (s.ends_with(".exe")) s.remove_suffix(4);
  return s;
}

}  // namespace

ProcessMatcher::ProcessMatcher(const std::vector<std::string>& entries) {
  for (const auto& e : entries) {
    std::string entry = slashes(e);
    if (entry.ends_with('/')) {
      folders_.push_back(std::move(entry));
    } else if (entry.find('/') == std::string::npos) {
      names_.emplace_back(withoutExe(entry));
    } else {
      paths_.push_back(std::move(entry));
    }
  }
}

bool ProcessMatcher::matches(std::string_view executablePath) const {
  const std::string path = slashes(executablePath);
  for (const auto& f : folders_) {
    if (path.starts_with(f)) return true;
  }
  for (const auto& p : paths_) {
    if (path == p) return true;
  }
  std::string_view name = withoutExe(std::string_view(path).substr(path.rfind('/') + 1));
  for (const auto& n : names_) {
    if (name == n) return true;
  }
  return false;
}

}  // namespace vantik::proxycore::route
