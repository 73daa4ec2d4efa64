// How long configureAdapter takes for a proxied tunnel (the 169 routes of a
// server at 5.6.7.8, IPv6 on, two DNS servers), against iproute2 doing the same
// address and route work in one batch, side by side in a private network
// namespace. Writes the medians and their ratio to the file named by argv[1].
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/format.h"
#include "bench/result.h"
#include "engine/adapter.h"
#include "engine/routes.h"
#include "platform/netns.h"
#include "platform/registry.h"
#include "platform/tun.h"

namespace {

using namespace vantik;
using Ms = std::chrono::duration<double, std::milli>;

constexpr int kRuns = 7;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: adapter_bench OUTPUT\n");
    return 2;
  }
  std::ofstream out(argv[1]);
  if (auto r = platform::enterPrivateNetworkNamespace(); !r) {
    out << "adapter_bench skipped: " << r.error().message() << "\n";
    return 0;
  }
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / ("adapter_bench." + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  platform::setRegistryRoot((dir / "registry").string());

  auto adapter = platform::createTunAdapter("Vantik VPN", "Vantik", platform::Guid{});
  if (!adapter) {
    out << "adapter_bench skipped: " << adapter.error().message() << "\n";
    return 0;
  }
  auto session = (*adapter)->startSession(0x400000);
  const NetLuid luid = (*adapter)->luid();
  char ifname[64] = {};
  {
    // The kernel name, for iproute2.
    std::string cmd = format("ip -o link | awk -F': ' '$1==%d {print $2}' > %s", luid.Value,
                             (dir / "ifname").string());
    if (std::system(cmd.c_str()) != 0) return 1;
    std::ifstream f(dir / "ifname");
    f.getline(ifname, sizeof(ifname));
  }

  const IPPrefix tunnel = mustParsePrefix("10.111.222.1/24");
  const auto routes = tunnelRoutes(mustParseAddr("5.6.7.8"));
  const std::vector<IPAddr> dns = {mustParseAddr("1.1.1.1"), mustParseAddr("8.8.8.8")};

  // The same kernel work as one iproute2 batch.
  const fs::path batch = dir / "batch";
  {
    std::ofstream b(batch);
    b << "addr add " << tunnel.toString() << " dev " << ifname << "\n";
    b << "link set dev " << ifname << " mtu 1500\n";
    for (const auto& p : routes) {
      b << "route add " << p.toString() << " dev " << ifname << " proto static metric 0\n";
    }
    b << "addr add " << tunnelIPv6().toString() << " dev " << ifname << " nodad\n";
    for (const auto& p : ipv6Routes()) {
      b << "route add " << p.toString() << " dev " << ifname << " proto static\n";
    }
  }
  const std::string ipBatch = "ip -batch " + batch.string();

  std::vector<double> ours, theirs, clears;
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = Clock::now();
    auto r = configureAdapter(luid, tunnel, routes, true, dns);
    auto t1 = Clock::now();
    if (!r) {
      out << "configureAdapter failed: " << r.error().message() << "\n";
      return 1;
    }
    ours.push_back(Ms(t1 - t0).count());
    t0 = Clock::now();
    clearAdapter("Vantik VPN");
    clears.push_back(Ms(Clock::now() - t0).count());

    t0 = Clock::now();
    int rc = std::system(ipBatch.c_str());
    t1 = Clock::now();
    if (rc != 0) {
      out << "ip -batch failed\n";
      return 1;
    }
    theirs.push_back(Ms(t1 - t0).count());
    clearAdapter("Vantik VPN");
  }

  const double a = median(ours), b = median(theirs), c = median(clears);
  out << format("adapter_bench: %d runs, %d IPv4 routes, IPv6 on, medians\n", kRuns,
                static_cast<int>(routes.size()));
  out << format("configureAdapter_ms %s\n", std::to_string(a));
  out << format("iproute2_batch_ms %s\n", std::to_string(b));
  out << format("ratio_configureAdapter_to_iproute2 %s\n", std::to_string(a / b));
  out << format("clearAdapter_ms %s\n", std::to_string(c));
  bench::ResultWriter(argv[1], "adapter_bench")
      .add({.measure = "adapter.configure_ms",
            .label = "Adapter configuration (addresses, routes, DNS)",
            .value = a,
            .unit = "ms",
            .baseline = b,
            .baselineName = "ip -batch, same work",
            .lowerIsBetter = true});
  if (session) (*session)->end();
  (*adapter)->close();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
