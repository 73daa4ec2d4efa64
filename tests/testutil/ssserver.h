// Debian's ss-server (shadowsocks-libev) as a black-box peer of tests and
// benchmarks, on an address of the calling network namespace. Linux only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "tests/testutil/child.h"

namespace vantik::testutil {

// True when a TCP connection to addr:port succeeds within the time.
bool waitForTcpPort(const std::string& addr, uint16_t port, std::chrono::milliseconds within);

// Starts ss-server (TCP and UDP) on addr:port with method and password and
// waits until it accepts TCP (at most 5 s); a child that is not running when
// it does not come up. Its output goes to logFile.
ChildProcess startSsServer(const std::string& addr, uint16_t port, const std::string& method,
                           const std::string& password, const std::filesystem::path& logFile);

}  // namespace vantik::testutil
