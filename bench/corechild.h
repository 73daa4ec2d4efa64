// The product's core child for the tunnel benchmarks, started without the
// engine (`vantik-engine core` fed a configuration document), and the CPU
// time of a process. Linux only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace vantik {

// The core child: started with the document on its input, "READY" awaited.
// The destructor closes its input (the child's lifeline) and stops it.
class CoreChild {
 public:
  CoreChild() = default;
  CoreChild(const CoreChild&) = delete;
  CoreChild& operator=(const CoreChild&) = delete;
  ~CoreChild();
  // engine: the vantik-engine executable; stderr of the child to logFile.
  bool start(const std::string& engine, const std::string& document, const std::string& logFile);
  int64_t pid() const { return pid_; }
  // The child's first line ("READY" or "ERROR ...").
  const std::string& verdict() const { return verdict_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string verdict_;
};

// What the engine would configure for a core child: an address on the
// tunnel device (10.200.0.2) and a host route to destination through it.
bool routeIntoTunnel(const std::string& destination);

struct Cpu {
  double user = 0, sys = 0;
};
// User and system CPU seconds of a process (all its threads).
Cpu processCpu(int64_t pid);

}  // namespace vantik
