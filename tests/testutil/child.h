// Helper programs a test or benchmark runs (dnsdist, socat, ...): started
// with their output appended to a log file, killed when the test process ends
// (even when it crashes), and stopped when the owning object goes. Linux only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace vantik::testutil {

class ChildProcess {
 public:
  ChildProcess() = default;
  // argv[0] is looked up on PATH; output and error output go to logFile.
  static ChildProcess spawn(const std::vector<std::string>& argv,
                            const std::filesystem::path& logFile);
  ChildProcess(ChildProcess&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ~ChildProcess() { stop(); }

  int64_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // Asks the program to end (SIGTERM), kills it after 3 s, and reaps it.
  void stop();
  // Kills at once and reaps.
  void kill();

 private:
  int64_t pid_ = -1;
};

// Stops a child process of ours given by its id as ChildProcess::stop does.
void stopProcess(int64_t pid);

// User plus system CPU time of a process (all its threads), in seconds.
double cpuSeconds(int64_t pid);
// A field of the process's status in kB ("VmRSS", "VmHWM"), -1 when absent.
long statusKB(int64_t pid, const std::string& field);
// The number of threads and of open descriptors of a process.
struct TaskCounts {
  long threads = 0;
  long fds = 0;
  bool operator==(const TaskCounts&) const = default;
};
TaskCounts taskCounts(int64_t pid);
std::ostream& operator<<(std::ostream& os, const TaskCounts& c);

}  // namespace vantik::testutil
