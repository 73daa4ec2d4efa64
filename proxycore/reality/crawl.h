// What the crawl after an unverified REALITY handshake needs besides the
// HTTP/2 connection: draws from the crawl numbers, the process-wide table of
// known paths per server name, and the links found in a page.
//
// Threads: drawFromPair and extractPaths are pure (drawFromPair uses a
// thread-local generator); KnownPaths is guarded by its own lock.
// Errors: none; outside bytes are only scanned.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/threadsafety.h"

namespace vantik::proxycore::reality {

// Indices of the pairs in the ten crawl numbers.
enum class CrawlPair { Padding = 0, Crawlers = 1, Requests = 2, PauseMs = 3, WaitMs = 4 };

// a when a == b, otherwise uniform in [min(a,b), max(a,b)).
int64_t drawFromPair(const std::array<int64_t, 10>& crawl, CrawlPair pair);

// The href="..." values of a page that start with "/" or "h", with `base`
// stripped from their front, keeping only those without a ".".
std::vector<std::string> extractPaths(std::string_view body, std::string_view base);

// The table of known paths: one set of paths per server name.
class KnownPaths {
 public:
  static KnownPaths& shared();
  // Creates the server's set (holding firstPath) when missing; a random path.
  std::string pick(const std::string& serverName, const std::string& firstPath);
  void add(const std::string& serverName, const std::vector<std::string>& paths);
  std::set<std::string> snapshot(const std::string& serverName);

 private:
  Mutex mu_;
  std::map<std::string, std::set<std::string>> paths_ GUARDED_BY(mu_);
};

}  // namespace vantik::proxycore::reality
