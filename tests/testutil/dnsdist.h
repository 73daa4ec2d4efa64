// Servers of a test's own: dnsdist as a DoH (or plain DNS) server or
// forwarder, the probe for a listening TCP port, and a TCP port that takes
// connections and never answers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "tests/testutil/child.h"

namespace vantik::testutil {

// True when a TCP connection to ip:port succeeds.
bool portOpen(const std::string& ip, uint16_t port);

// A dnsdist with the configuration text: writes dir/<name>.conf, logs to
// dir/<name>.log, and waits (at most `limit`) until every TCP endpoint in
// `ready` ("ip:port") takes connections. Empty on success, else why not
// (with dnsdist's log).
std::string startDnsdist(const std::string& dir, const std::string& name, const std::string& config,
                         const std::vector<std::string>& ready, ChildProcess* out,
                         Duration limit = std::chrono::seconds(15));

// The configuration line that makes dnsdist refuse (REFUSED) every DoH query
// whose ID is not 0, as DoH clients must send.
std::string dnsdistZeroIdRule(const std::string& selector = "AllRule()");

// A TCP port on ip that takes connections and never says a word.
class SilentServer {
 public:
  explicit SilentServer(const std::string& ip = "127.0.0.1");
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  // A DoH URL naming host at this port.
  std::string url(const std::string& host = "doh.test") const {
    return "https://" + host + ":" + std::to_string(port_) + "/dns-query";
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  uint16_t port_ = 0;
};

}  // namespace vantik::testutil
