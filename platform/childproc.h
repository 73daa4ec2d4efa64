// The portable half of a started child process, shared by the Linux and
// Windows implementations of startProcess: waiting once for many callers,
// killing and waiting on destruction, and the thread that copies standard
// error into the sink. The system half supplies the calls below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "platform/process.h"

namespace vantik::platform {

// A started child as the system knows it.
class NativeChild {
 public:
  virtual ~NativeChild() = default;
  virtual int64_t pid() const = 0;
  // Blocks until the child has ended and releases it; called once. The exit
  // code (on Linux 128 + s for a child ended by signal s).
  virtual Result<int> waitForExit() = 0;
  // Forced termination; nothing once the child has ended or been released.
  virtual Result<void> terminate() = 0;
};

// The reading end of the child's standard error, blocking.
class NativeStreamReader {
 public:
  virtual ~NativeStreamReader() = default;
  // Up to n bytes as soon as some are there; 0 at the end of the stream or on
  // an error.
  virtual size_t readSome(char* buf, size_t n) = 0;
};

// One read of this process's standard input (at least one byte; the end of
// the stream is an error of kind Eof), and one write to its standard output
// (how much of data went out). They block.
Result<size_t> readStandardInput(char* buf, size_t n);
Result<size_t> writeStandardOutput(std::string_view data);

// The Process of a child just started: a thread starts copying errEnd into
// sink. When that thread cannot start, the child is killed and waited for and
// the error returned.
Result<std::unique_ptr<Process>> adoptChild(std::unique_ptr<NativeChild> child,
                                            std::unique_ptr<NativeStreamReader> errEnd,
                                            std::function<void(std::string_view)> sink);

}  // namespace vantik::platform
