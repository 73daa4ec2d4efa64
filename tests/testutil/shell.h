// Shell commands, files and polling for tests and benchmarks.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/context.h"

namespace vantik::testutil {

// A command's exit status and everything it wrote (output and error output).
struct Ran {
  int status = -1;
  std::string out;
};

// Runs cmd through the shell.
Ran run(const std::string& cmd);
// Output and error output of cmd, whatever its status.
std::string capture(const std::string& cmd);
// True when the shell finds the program.
bool have(const std::string& tool);

// The whole file, empty when it cannot be read.
std::string readFile(const std::filesystem::path& p);
// The file's first line.
std::string firstLine(const std::filesystem::path& p);
// How often `what` stands in text (overlaps counted).
size_t countOf(const std::string& text, const std::string& what);
// Seconds since the Unix epoch.
int64_t unixNow();

// Polls cond every `step` until it holds (true) or limit has passed (false).
template <class F>
bool eventually(F cond, Duration limit = std::chrono::seconds(20),
                Duration step = std::chrono::milliseconds(5)) {
  const auto deadline = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace vantik::testutil
