// Child processes with their standard streams on anonymous pipes.
//
// A child is started from an executable path and a list of arguments; it
// inherits the environment and the working directory, and no handle or
// descriptor of the parent other than its three standard streams. Standard
// input and output are pipe ends made by createPipe; standard error goes to a
// pipe of its own whose contents a copying thread hands to a sink, and waiting
// for the child includes the end of that copying. On Windows the child gets no
// window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vantik::platform {

// The reading end of a pipe. One thread reads at a time; close() may be called
// from any thread at any time, wakes a blocked read and is idempotent.
class PipeReader {
 public:
  virtual ~PipeReader() = default;
  // Reads at least one byte and at most n. The end of the stream (every
  // writing end closed) is an error of kind Eof; a read after close() one of
  // kind Closed.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
  virtual void close() = 0;
};

// The writing end of a pipe. One thread writes at a time; close() may be called
// from any thread at any time, wakes a blocked write and is idempotent. Closing
// the end makes the reader see the end of the stream once no other copy of the
// writing end is open.
class PipeWriter {
 public:
  virtual ~PipeWriter() = default;
  // Writes all of data. A reader that is gone is an error (never a signal); a
  // write still blocked at the deadline fails with kind Timeout, one after or
  // during close() with kind Closed.
  virtual Result<void> write(std::string_view data,
                             std::optional<TimePoint> deadline = std::nullopt) = 0;
  virtual void close() = 0;
};

struct Pipe {
  std::unique_ptr<PipeReader> reader;
  std::unique_ptr<PipeWriter> writer;
};

// A new anonymous pipe; neither end is inherited by children unless it is
// handed to startProcess as a standard stream.
Result<Pipe> createPipe();

// This process's own standard input and output. They block; close() only
// drops the object's use of them and does not wake a blocked call.
std::unique_ptr<PipeReader> standardInput();
std::unique_ptr<PipeWriter> standardOutput();

class Process {
 public:
  // A process that has not been waited for is killed and waited for.
  virtual ~Process() = default;

  virtual int64_t pid() const = 0;
  // Waits until the process has ended and everything it wrote to standard
  // error has been handed to the sink, then returns its exit code (on Linux a
  // process ended by signal s gives 128 + s). Any number of threads may wait;
  // later calls return the same result at once.
  virtual Result<int> wait() = 0;
  // Forced termination. Does nothing once the process has been waited for.
  virtual Result<void> kill() = 0;
};

struct ProcessSpec {
  std::string path;                 // the executable
  std::vector<std::string> args;    // the arguments after the program name
  PipeReader* stdinFrom = nullptr;  // an end made by createPipe, or none (the null device)
  PipeWriter* stdoutTo = nullptr;   // an end made by createPipe, or none (the null device)
  // Receives standard error in chunks as they arrive, on the copying thread.
  // None: standard error is read and dropped.
  std::function<void(std::string_view chunk)> stderrSink;
};

// Starts the child. The ends given as standard streams stay the caller's: the
// caller closes its copies once the child has started. The error's message is
// the system's text for why the start failed.
Result<std::unique_ptr<Process>> startProcess(const ProcessSpec& spec);

}  // namespace vantik::platform
