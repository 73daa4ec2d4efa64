#include "tests/testutil/topology.h"

#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/format.h"
#include "tests/testutil/shell.h"

namespace vantik::testutil {

namespace fs = std::filesystem;

namespace {

std::string failed(const std::string& what, const Ran& r) {
  return what + ": " + (r.out.empty() ? "exit " + std::to_string(r.status) : r.out);
}

}  // namespace

std::string Topology::build(const fs::path& logDir, const std::string& uplink) {
  if (::geteuid() != 0) return "needs root";
  for (const char* tool : {"ip", "python3"}) {
    if (!have(tool)) return std::string("needs ") + tool;
  }
  const std::string id = std::to_string(::getpid());
  router_ = "vtk-router-" + id;
  internet_ = "vtk-inet-" + id;
  uplink_ = uplink;
  using T = TestInternet;
  const std::string r = "ip -n " + router_ + " ";
  const std::string i = "ip -n " + internet_ + " ";
  const std::vector<std::string> steps = {
      "ip netns add " + router_,
      "ip netns add " + internet_,
      // machine <-> router
      format("ip link add %s type veth peer name r-machine netns %s", uplink_, router_),
      format("ip addr add %s/24 dev %s", T::machine4, uplink_),
      format("ip -6 addr add %s/64 dev %s nodad", T::machine6, uplink_),
      "ip link set lo up",
      "ip link set " + uplink_ + " up",
      format("ip route add default via %s dev %s", T::gateway4, uplink_),
      format("ip -6 route add default via %s dev %s", T::gateway6, uplink_),
      r + "link set lo up",
      r + format("addr add %s/24 dev r-machine", T::gateway4),
      r + format("-6 addr add %s/64 dev r-machine nodad", T::gateway6),
      r + "link set r-machine up",
      // router <-> internet
      r + "link add r-inet type veth peer name wan netns " + internet_,
      r + "addr add 203.0.113.1/24 dev r-inet",
      r + "-6 addr add 2001:db8:1::1/64 dev r-inet nodad",
      r + "link set r-inet up",
      r + "route add default via 203.0.113.2",
      r + "-6 route add default via 2001:db8:1::2",
      "ip netns exec " + router_ + " sysctl -qw net.ipv4.ip_forward=1",
      "ip netns exec " + router_ + " sysctl -qw net.ipv6.conf.all.forwarding=1",
      i + "link set lo up",
      i + "addr add 203.0.113.2/24 dev wan",
      i + "-6 addr add 2001:db8:1::2/64 dev wan nodad",
      i + "link set wan up",
      i + "route add 192.168.77.0/24 via 203.0.113.1",
      i + "-6 route add 2001:db8:77::/64 via 2001:db8:1::1",
      i + "addr add 1.1.1.1/32 dev lo",
      i + "addr add 8.8.8.8/32 dev lo",
      i + format("addr add %s/32 dev lo", T::server4),
      i + format("addr add %s/32 dev lo", T::web4),
      i + format("-6 addr add %s/128 dev lo nodad", T::web6),
  };
  for (const auto& s : steps) {
    if (Ran ran = run(s); ran.status != 0) return failed(s, ran);
  }
  const fs::path script = fs::path(VANTIK_TESTUTIL_DIR) / "internet.py";
  const fs::path log = logDir / "internet.log";
  servers_ = startInInternet({"python3", script.string(),
                              "--dns",   "1.1.1.1",
                              "--dns",   "8.8.8.8",
                              "--http",  "1.1.1.1",
                              "--http",  T::web4,
                              "--http",  T::web6,
                              "--echo",  T::web4,
                              "--echo",  T::web6,
                              "--name",  std::string(T::webName) + "=" + T::web4,
                              "--name",  std::string(T::serverName) + "=" + T::server4,
                              "--name",  std::string(T::dohName) + "=" + T::web4},
                             log);
  for (int n = 0; n < 500; ++n) {
    if (readFile(log).find("ready") != std::string::npos) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "the test internet's servers did not start: " + readFile(log);
}

ChildProcess Topology::startInInternet(const std::vector<std::string>& argv,
                                       const fs::path& logFile) const {
  std::vector<std::string> full = {"ip", "netns", "exec", internet_};
  full.insert(full.end(), argv.begin(), argv.end());
  return ChildProcess::spawn(full, logFile);
}

std::string Topology::inInternet(const std::string& cmd) const {
  return "ip netns exec " + internet_ + " " + cmd;
}

void Topology::tearDown() {
  servers_.stop();
  for (std::string* ns : {&internet_, &router_}) {
    if (!ns->empty()) {
      // Processes a test left inside go first, then the namespace.
      run("ip netns pids " + *ns + " | xargs -r kill -9");
      run("ip netns del " + *ns);
      ns->clear();
    }
  }
}

}  // namespace vantik::testutil
