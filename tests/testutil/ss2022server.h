// The Shadowsocks 2022 test server (tests/oracle/ss2022_server.mjs, under
// node with the @noble packages) in the test internet's namespace, TCP and UDP
// on one port of the VPN server's address, relaying from that address. Stops
// with the object. Linux only.
#pragma once

#include <filesystem>
#include <string>

#include "tests/testutil/child.h"
#include "tests/testutil/topology.h"

namespace vantik::testutil {

class Ss2022Server {
 public:
  // Whether node and the packages under nodeModules are there.
  static bool available(const std::filesystem::path& nodeModules);

  // password as the client's: base64 keys joined by ":", user key last.
  // Waits up to 10 s for the server to listen; its output goes to logFile.
  Ss2022Server(const Topology& net, const std::filesystem::path& nodeModules,
               const std::string& method, const std::string& password, int port,
               const std::filesystem::path& logFile);

  bool ready() const { return ready_; }
  // What it printed: a line per relayed request and per refusal.
  std::string log() const;

 private:
  ChildProcess proc_;
  std::filesystem::path logFile_;
  bool ready_ = false;
};

}  // namespace vantik::testutil
