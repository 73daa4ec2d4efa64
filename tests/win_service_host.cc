// A service process for win_service_test: the engine's control loop and the
// real dispatcher around a stand-in engine, so that the SCM's starts, controls
// and status reports can be watched without the engine's own start check.
// With "fail" as first argument the stand-in engine fails at once, as an
// engine that cannot create its control pipe.
#include <string_view>

#include "base/format.h"
#include "engine/log.h"
#include "engine/service.h"
#include "platform/service.h"

int main(int argc, char** argv) {
  using namespace vantik;
  const bool fail = argc > 1 && std::string_view(argv[1]) == "fail";
  openLog();
  auto engine = [fail](Signal stop) -> Result<void> {
    if (fail) return errorf("pipe: %w", Error("stand-in failure"));
    logf("stand-in engine running");
    stop.wait();
    logf("engine stopped");
    return success();
  };
  return runService(platform::runServiceDispatcher, engine);
}
