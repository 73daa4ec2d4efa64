// The portable parts of the service host.
#include "platform/service.h"

namespace vantik::platform {

ServiceStatus stoppedStatus(const ServiceExit& exit) {
  constexpr uint32_t kServiceSpecificError = 1066;  // ERROR_SERVICE_SPECIFIC_ERROR
  ServiceStatus stopped;
  stopped.state = ServiceState::Stopped;
  if (exit.serviceSpecific) {
    stopped.exitCode = kServiceSpecificError;
    stopped.serviceSpecificExitCode = exit.code;
  } else {
    stopped.exitCode = exit.code;
  }
  return stopped;
}

}  // namespace vantik::platform
