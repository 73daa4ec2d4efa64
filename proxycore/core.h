// The proxy core as the core child drives it: load the configuration
// document, create an instance (which owns the tunnel adapter), start it, and
// dial TCP through its routing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace vantik::proxycore {

namespace config {
struct Settings;
}

// A loaded configuration document: the JSON tree and, when loaded by this
// build's loader, the typed settings read from it (shared, read-only).
struct Config {
  JsonValue document;
  std::shared_ptr<const config::Settings> settings;
};

// A byte-stream connection through the core. One thread reads and one writes
// at a time; close() may be called from any thread at any time, is idempotent
// and wakes a blocked read or write, which then fails.
class Conn {
 public:
  virtual ~Conn() = default;
  // Reads at least one byte and at most n; the end of the stream is an error
  // of kind Eof, a passed deadline one of kind Timeout.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
  // Writes all of data.
  virtual Result<void> write(std::string_view data) = 0;
  // The deadline for reads and writes alike; none: no deadline.
  virtual Result<void> setDeadline(std::optional<TimePoint> deadline) = 0;
  virtual void close() = 0;
};

class Instance {
 public:
  virtual ~Instance() = default;
  // Starts serving the tunnel adapter's traffic.
  virtual Result<void> start() = 0;
  // A TCP connection to host:port, routed like one that did not come from the
  // tunnel (so through the first outbound, the VPN server).
  virtual Result<std::unique_ptr<Conn>> dial(const Context& ctx, const std::string& host,
                                             uint16_t port) = 0;
};

// The operations of a proxy core, in the order the core child uses them.
class Core {
 public:
  virtual ~Core() = default;
  // Loads a document in the "json" format; the error explains what is wrong.
  virtual Result<Config> loadConfig(std::string_view document) = 0;
  // Creates an instance: opens or creates the tunnel adapter and builds every
  // inbound and outbound.
  virtual Result<std::unique_ptr<Instance>> createInstance(const Config& config) = 0;
};

// The core this build links.
Core& productCore();

// The product core's operations as plain functions.
Result<Config> loadConfig(std::string_view document);
Result<std::unique_ptr<Instance>> createInstance(const Config& config);

}  // namespace vantik::proxycore
