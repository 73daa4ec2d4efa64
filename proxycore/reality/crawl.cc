#include "proxycore/reality/crawl.h"

#include <algorithm>
#include <iterator>
#include <random>

namespace vantik::proxycore::reality {
namespace {

std::mt19937_64& rng() {
  thread_local std::mt19937_64 g{std::random_device{}()};
  return g;
}

}  // namespace

int64_t drawFromPair(const std::array<int64_t, 10>& crawl, CrawlPair pair) {
  size_t i = size_t(pair) * 2;
  int64_t a = crawl[i], b = crawl[i + 1];
  if (a == b) return a;
  int64_t lo = std::min(a, b), hi = std::max(a, b);
  return std::uniform_int_distribution<int64_t>(lo, hi - 1)(rng());
}

std::vector<std::string> extractPaths(std::string_view body, std::string_view base) {
  std::vector<std::string> out;
  static constexpr std::string_view kHref = "href=\"";
  for (size_t at = body.find(kHref); at != std::string_view::npos; at = body.find(kHref, at + 1)) {
    size_t start = at + kHref.size();
    size_t end = body.find('"', start);
    if (end == std::string_view::npos) break;
    std::string_view v = body.substr(start, end - start);
    if (v.empty() || (v[0] != '/' && v[0] != 'h')) continue;
    if (!base.empty() && v.starts_with(base)) v.remove_prefix(base.size());
    if (v.find('.') != std::string_view::npos) continue;
    out.emplace_back(v);
  }
  return out;
}

KnownPaths& KnownPaths::shared() {
  static KnownPaths table;
  return table;
}

std::string KnownPaths::pick(const std::string& serverName, const std::string& firstPath) {
  MutexLock lock(mu_);
  auto& set = paths_[serverName];
  if (set.empty()) set.insert(firstPath);
  auto it = set.begin();
  std::advance(it, std::uniform_int_distribution<size_t>(0, set.size() - 1)(rng()));
  return *it;
}

void KnownPaths::add(const std::string& serverName, const std::vector<std::string>& paths) {
  MutexLock lock(mu_);
  paths_[serverName].insert(paths.begin(), paths.end());
}

std::set<std::string> KnownPaths::snapshot(const std::string& serverName) {
  MutexLock lock(mu_);
  auto it = paths_.find(serverName);
  return it == paths_.end() ? std::set<std::string>{} : it->second;
}

}  // namespace vantik::proxycore::reality
