// A small internet for the tests of the proxied tunnel. The calling process's
// private network namespace (enterTestNamespaces) is the "machine": its
// physical adapter is one end of a veth pair with 192.168.77.2/24 and
// 2001:db8:77::2/64 and default routes through a "router" namespace, which
// forwards (without address translation) to an "internet" namespace. The
// internet holds the servers' addresses on its loopback:
//
//   1.1.1.1, 8.8.8.8    DNS over UDP and TCP (the names of `names`), HTTP on 80
//   5.6.7.8             the VPN server's address (a test starts its server)
//   23.45.67.89         HTTP on 80 answering "you are ADDR:PORT", UDP echo on 7
//   2001:db8:100::20    the same over IPv6
//
// None of them lies in a private or reserved range, so the tunnel's routes
// cover them as they cover the real internet. A server always reports the client address it sees:
// the machine's own for traffic that left directly, the VPN server's for traffic that went through
// the tunnel. Linux only; needs root, iproute2 and python3.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/testutil/child.h"

namespace vantik::testutil {

struct TestInternet {
  static constexpr const char* machine4 = "192.168.77.2";
  static constexpr const char* machine6 = "2001:db8:77::2";
  static constexpr const char* gateway4 = "192.168.77.1";
  static constexpr const char* gateway6 = "2001:db8:77::1";
  static constexpr const char* server4 = "5.6.7.8";
  static constexpr const char* web4 = "23.45.67.89";
  static constexpr const char* web6 = "2001:db8:100::20";
  static constexpr const char* webName = "web.test";     // resolves to web4
  static constexpr const char* serverName = "vpn.test";  // resolves to server4
  static constexpr const char* dohName = "doh.test";     // resolves to web4 (a test's DoH server)
};

class Topology {
 public:
  Topology() = default;
  Topology(const Topology&) = delete;
  Topology& operator=(const Topology&) = delete;
  ~Topology() { tearDown(); }

  // Builds the router and the internet around the calling namespace, with
  // the machine's adapter named uplink, and starts the internet's DNS, HTTP
  // and echo servers (their output goes to logDir). Empty on success, else
  // why the tests must be skipped or failed.
  std::string build(const std::filesystem::path& logDir, const std::string& uplink = "vtkphy0");

  // Starts argv inside the internet namespace; output to logFile.
  ChildProcess startInInternet(const std::vector<std::string>& argv,
                               const std::filesystem::path& logFile) const;
  // A shell command line that runs cmd inside the internet namespace.
  std::string inInternet(const std::string& cmd) const;

  const std::string& uplink() const { return uplink_; }
  // The internet's network namespace (a name under /var/run/netns).
  const std::string& internetNamespace() const { return internet_; }

  // Stops the servers and removes both namespaces (and with them the
  // machine's end of the link). Idempotent.
  void tearDown();

 private:
  std::string router_, internet_, uplink_;
  ChildProcess servers_;
};

}  // namespace vantik::testutil
