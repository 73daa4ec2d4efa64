#include "proxycore/route/router.h"

#include <algorithm>

#include "platform/sockowner.h"

namespace vantik::proxycore::route {

namespace {

class SystemLookup : public ProcessLookup {
 public:
  std::optional<std::string> executablePath(const FlowMeta& f) override {
    auto path = platform::socketOwnerPath(
        f.network == Network::Tcp ? platform::SockProto::Tcp : platform::SockProto::Udp, f.source,
        f.sourcePort, f.destination, f.destinationPort);
    if (!path.ok()) return std::nullopt;
    return *path;
  }
};

}  // namespace

std::unique_ptr<ProcessLookup> systemProcessLookup() { return std::make_unique<SystemLookup>(); }

Router::Router(const config::Settings& settings, ProcessLookup* lookup) : lookup_(lookup) {
  for (const auto& r : settings.rules) {
    rules_.push_back(
        {r.inboundTags, r.ports, ProcessMatcher(r.processes), !r.processes.empty(), r.outbound});
  }
}

bool Router::needsProcess() const {
  return std::any_of(rules_.begin(), rules_.end(), [](const auto& r) { return r.hasProcess; });
}

size_t Router::route(const FlowMeta& flow) const {
  bool looked = false;
  std::optional<std::string> path;
  for (const auto& r : rules_) {
    if (!r.inboundTags.empty() && std::find(r.inboundTags.begin(), r.inboundTags.end(),
                                            flow.inboundTag) == r.inboundTags.end()) {
      continue;
    }
    if (!r.ports.empty() && std::none_of(r.ports.begin(), r.ports.end(), [&](const auto& p) {
          return flow.destinationPort >= p.first && flow.destinationPort <= p.last;
        })) {
      continue;
    }
    if (r.hasProcess) {
      if (!looked) {
        looked = true;
        if (lookup_ != nullptr) path = lookup_->executablePath(flow);
      }
      if (!path || !r.process.matches(*path)) continue;
    }
    return r.outbound;
  }
  return 0;
}

}  // namespace vantik::proxycore::route
