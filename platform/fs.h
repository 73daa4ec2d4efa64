// File-system and process facts the engine needs from the operating system.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantik::platform {

// Full path of the running executable.
Result<std::string> executablePath();
// Directory of the running executable, or empty when it cannot be determined.
std::string executableDir();
// dir joined with name by the platform's separator.
std::string joinPath(std::string_view dir, std::string_view name);

// What a path names, without following a final link.
enum class FileKind {
  Missing,    // does not exist
  Regular,    // a regular file
  Directory,  // a directory
  Link,       // a symbolic link, junction, mount point or other reparse point
  Other,      // a device, socket, pipe or anything else
};
Result<FileKind> fileKind(const std::string& path);

Result<void> createDirectories(const std::string& path);
Result<void> renameReplace(const std::string& from, const std::string& to);
Result<int64_t> fileSize(const std::string& path);
Result<std::string> readWholeFile(const std::string& path);

// An open file. Writes go out in one system call each.
class File {
 public:
  virtual ~File() = default;
  virtual Result<size_t> write(std::string_view data) = 0;
  virtual Result<size_t> readAt(int64_t offset, char* buf, size_t n) = 0;
  virtual Result<int64_t> size() = 0;
};
Result<std::unique_ptr<File>> openAppend(const std::string& path);  // created if missing
Result<std::unique_ptr<File>> openRead(const std::string& path);

// Local calendar time of a Unix time.
std::tm localTime(std::time_t t);

}  // namespace vantik::platform
