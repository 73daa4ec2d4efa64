// The engine log: "engine.log" (and one older generation) in "logs" beside the
// executable. Every part of the engine writes through logf.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/format.h"

namespace vantik {

// The executable's directory joined with "logs", or empty.
std::string dataDir();

// Whether path is a plain object of the wanted kind (a missing path is plain).
bool isPlain(const std::string& path, bool wantDir);

// Prepares the log at engine start (rotation past 1 MiB). Called once per process.
void openLog();

// Writes one time-stamped line (already formatted) with a single write.
void logLine(std::string_view message);

template <class... A>
void logf(std::string_view fmt, const A&... args) {
  logLine(format(fmt, args...));
}

// The last n bytes of the current engine.log, or empty.
std::string recentLog(size_t n);

// Internal entry points, for the engine's tests.
namespace logdetail {
// openLog with the log directory given in place of dataDir(). Any earlier log
// state is dropped (its file closed) first.
void openLogIn(const std::string& dir);
// Closes the log file and forgets its path; lines go to standard error again.
void closeLog();
}  // namespace logdetail

}  // namespace vantik
