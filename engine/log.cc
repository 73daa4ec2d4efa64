#include "engine/log.h"

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "base/threadsafety.h"
#include "platform/fs.h"

namespace vantik {

namespace {

constexpr int64_t kRotateAbove = 1048576;  // 1 MiB; a file of exactly this size stays

// All guarded by logMu. logPath is empty while no log file is in use; without
// logFile, lines go to standard error.
Mutex logMu;
std::string logPath GUARDED_BY(logMu);
std::unique_ptr<platform::File> logFile GUARDED_BY(logMu);

// "YYYY-MM-DD HH:MM:SS " in local time.
std::string timeStamp(std::time_t now) {
  std::tm tm = platform::localTime(now);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (n < 0) return "";
  return std::string(buf,
                     static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

// Steps of openLog after the lock is taken, with the directory given.
void openLocked(const std::string& dir) REQUIRES(logMu) {
  if (dir.empty() || !isPlain(dir, true)) return;
  (void)platform::createDirectories(dir);  // a failure shows in the open below

  logPath = platform::joinPath(dir, "engine.log");
  const std::string older = logPath + ".1";
  if (!isPlain(logPath, false) || !isPlain(older, false)) {
    logPath.clear();
    return;
  }

  auto size = platform::fileSize(logPath);
  if (size.ok() && *size > kRotateAbove) {
    (void)platform::renameReplace(logPath, older);  // on failure keep appending to the old file
  }

  auto file = platform::openAppend(logPath);
  if (file.ok()) logFile = std::move(*file);
}

}  // namespace

std::string dataDir() {
  std::string dir = platform::executableDir();
  if (dir.empty()) return "";
  return platform::joinPath(dir, "logs");
}

bool isPlain(const std::string& path, bool wantDir) {
  auto kind = platform::fileKind(path);
  if (!kind.ok()) return false;
  switch (*kind) {
    case platform::FileKind::Missing:
      return true;
    case platform::FileKind::Regular:
      return !wantDir;
    case platform::FileKind::Directory:
      return wantDir;
    case platform::FileKind::Link:
    case platform::FileKind::Other:
      return false;
  }
  return false;
}

void openLog() {
  MutexLock lock(logMu);
  openLocked(dataDir());
}

void logLine(std::string_view message) {
  std::string line = timeStamp(std::time(nullptr));
  line.append(message);
  line.append("\r\n");

  MutexLock lock(logMu);
  if (logFile) {
    (void)logFile->write(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

std::string recentLog(size_t n) {
  MutexLock lock(logMu);
  if (logPath.empty()) return "";
  auto file = platform::openRead(logPath);
  if (!file.ok()) return "";
  auto size = (*file)->size();
  if (!size.ok() || *size <= 0) return "";

  int64_t start = 0;
  if (static_cast<uint64_t>(*size) > n) start = *size - static_cast<int64_t>(n);
  std::string out(static_cast<size_t>(*size - start), '\0');
  auto got = (*file)->readAt(start, out.data(), out.size());
  if (!got.ok()) return "";
  // A file cut short under us yields fewer bytes; never pad the tail with zeros.
  out.resize(*got);
  return out;
}

namespace logdetail {

void openLogIn(const std::string& dir) {
  MutexLock lock(logMu);
  logFile.reset();
  logPath.clear();
  openLocked(dir);
}

void closeLog() {
  MutexLock lock(logMu);
  logFile.reset();
  logPath.clear();
}

}  // namespace logdetail

}  // namespace vantik
