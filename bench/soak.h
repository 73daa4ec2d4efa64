// The soak program's shared parts: the test internet with its VPN servers
// and DoH server, signed connects of the three kinds, a check of the traffic
// each kind carries, what the machine and the engine process look like, and
// the long mixed-traffic run (soaktraffic.cc). Linux only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "base/json.h"
#include "tests/testutil/child.h"
#include "tests/testutil/engine.h"
#include "tests/testutil/topology.h"

namespace vantik::soak {

// printf into a string (figures with widths and precisions).
std::string strf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

enum class Kind { Shadowsocks, Dns, Vless };
const char* kindName(Kind k);

struct World {
  std::filesystem::path tmp;
  testutil::Topology* net = nullptr;
  std::string ssKey, vlessKey;
};

// A signed connect request of the kind.
JsonValue connectRequest(const World& w, Kind k);
// A little traffic the connected kind must carry: an HTTP GET that the web
// server sees from the VPN server, or a DNS query answered through the
// DNS-only forwarder. Empty when it went right, else what went wrong.
std::string checkTraffic(Kind k);

// Resident memory, threads and descriptors of a process.
struct ProcSample {
  long rssKB = -1;
  testutil::TaskCounts counts;
};
ProcSample sampleOf(int64_t pid);

// Links, routes of every table and policy rules of both families, sorted.
std::vector<std::string> systemState();
// What the engine left behind after a disconnect, compared with `clean`:
// children (zombies too), links, routes, rules, the adapters and the name
// resolution policy rule. Empty when nothing.
std::vector<std::string> leftovers(const testutil::EngineDriver& engine,
                                   const std::vector<std::string>& clean);

// A connected tunnel of the kind (ss or vless) carrying bulk streams, short
// connections, DNS queries and UDP for `minutes`; samples every 10 s, writes
// them to `results`, and fails on a stall, a lost connection, growth or a
// leftover after the final disconnect. 0 when all went right.
int runTraffic(testutil::EngineDriver& engine, const World& w, Kind kind, double minutes,
               const std::vector<std::string>& clean, std::ostream& results);

}  // namespace vantik::soak
