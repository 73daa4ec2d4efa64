#include "tests/testutil/ss2022server.h"

#include <chrono>

#include "tests/testutil/shell.h"

namespace vantik::testutil {

namespace fs = std::filesystem;

bool Ss2022Server::available(const fs::path& nodeModules) {
  return have("node") && fs::exists(nodeModules / "@noble" / "ciphers") &&
         fs::exists(nodeModules / "@noble" / "hashes");
}

Ss2022Server::Ss2022Server(const Topology& net, const fs::path& nodeModules,
                           const std::string& method, const std::string& password, int port,
                           const fs::path& logFile)
    : logFile_(logFile) {
  const fs::path script = fs::path(VANTIK_TESTUTIL_DIR) / ".." / "oracle" / "ss2022_server.mjs";
  const std::string addr = TestInternet::server4;
  proc_ = net.startInInternet({"node", script.string(), nodeModules.string(), method, password,
                               addr, std::to_string(port), addr},
                              logFile);
  ready_ = eventually([&] { return log().find("ready") != std::string::npos; },
                      std::chrono::seconds(10));
}

std::string Ss2022Server::log() const { return readFile(logFile_); }

}  // namespace vantik::testutil
