// Shared by the service tests: the statuses the engine reports and a file
// reader.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "engine/log.h"
#include "engine/service.h"
#include "tests/testutil/paths.h"

namespace vantik::servicetest {

namespace fs = std::filesystem;

using platform::ChangeRequest;
using platform::ServiceCmd;
using platform::ServiceConfig;
using platform::ServiceState;
using platform::ServiceStatus;

inline ServiceStatus st(ServiceState s, uint32_t accepts = 0, uint32_t checkPoint = 0) {
  ServiceStatus out;
  out.state = s;
  out.accepts = accepts;
  out.checkPoint = checkPoint;
  return out;
}

inline const ServiceStatus kStartPending = st(ServiceState::StartPending);
inline const ServiceStatus kRunning =
    st(ServiceState::Running, platform::acceptStop | platform::acceptShutdown);
// Stop pending with the default progress period of a second: a wait hint of
// two periods and the first check point.
inline ServiceStatus stopPending(uint32_t checkPoint, uint32_t waitHint) {
  ServiceStatus s = st(ServiceState::StopPending, 0, checkPoint);
  s.waitHint = waitHint;
  return s;
}
inline const ServiceStatus kStopPending = stopPending(1, 2000);

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace vantik::servicetest
