// Routing: a flow (a TCP connection or UDP flow) is matched against the
// document's rules in order; the first rule whose conditions all hold decides
// the outbound, and a flow no rule claims goes to the first outbound.
// Conditions: the inbound tag, the destination port, and the owning process
// (looked up only when a rule gets that far, at most once per flow; a flow
// whose process cannot be found is not claimed by a process condition).
//
// A Router is immutable after construction; route() may be called from any
// thread but blocks while the process lookup runs, so the core calls it off
// the loop when a process condition is present (needsProcess()).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/netaddr.h"
#include "proxycore/config/settings.h"
#include "proxycore/route/process.h"

namespace vantik::proxycore::route {

enum class Network { Tcp, Udp };

struct FlowMeta {
  std::string inboundTag;
  Network network = Network::Tcp;
  IPAddr source;  // the application's end
  uint16_t sourcePort = 0;
  IPAddr destination;  // where the application sent it
  uint16_t destinationPort = 0;
};

// Finds the executable path of the process that owns a flow's source socket;
// none when it cannot be found. May block.
class ProcessLookup {
 public:
  virtual ~ProcessLookup() = default;
  virtual std::optional<std::string> executablePath(const FlowMeta& flow) = 0;
};

// The operating system's lookup (platform/sockowner.h).
std::unique_ptr<ProcessLookup> systemProcessLookup();

class Router {
 public:
  // lookup may be null when no rule has a process condition; it must outlive
  // the router.
  Router(const config::Settings& settings, ProcessLookup* lookup);

  // The index of the outbound in the settings' list.
  size_t route(const FlowMeta& flow) const;
  // Whether any rule has a process condition.
  bool needsProcess() const;

 private:
  struct CompiledRule {
    std::vector<std::string> inboundTags;
    std::vector<config::PortRange> ports;
    ProcessMatcher process;
    bool hasProcess = false;
    size_t outbound = 0;
  };
  std::vector<CompiledRule> rules_;
  ProcessLookup* lookup_;
};

}  // namespace vantik::proxycore::route
