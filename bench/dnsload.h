// The DNS load generator of the DNS-only benchmark: UDP queries for distinct
// names, a fixed number in flight, with latency per answer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"

namespace vantik::bench {

inline constexpr int kInFlight = 32;
inline constexpr auto kLost = std::chrono::seconds(1);

struct RunResult {
  uint64_t answered = 0;
  uint64_t lost = 0;
  uint64_t wrong = 0;  // replies that do not answer the question asked
  double seconds = 0;
  std::vector<double> latencyUs;  // answered and lost
  double perSecond() const { return seconds > 0 ? static_cast<double>(answered) / seconds : 0; }
};

// Sends up to `count` queries to addr:port, kInFlight at a time, each for a
// name made of `tag` and a running number, for at most `limit`. A query
// unanswered after kLost counts as lost, with kLost as its latency.
RunResult drive(const char* addr, uint16_t port, const std::string& tag, uint64_t count,
                Duration limit);

double percentile(std::vector<double> v, double p);
double median(std::vector<double> v);

}  // namespace vantik::bench
