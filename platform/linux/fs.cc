#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/oserror.h"

namespace vantik::platform {

namespace {

class PosixFile : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override { ::close(fd_); }

  Result<size_t> write(std::string_view data) override {
    ssize_t n;
    do {
      n = ::write(fd_, data.data(), data.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return osError("write", errno);
    return static_cast<size_t>(n);
  }

  Result<size_t> readAt(int64_t offset, char* buf, size_t n) override {
    size_t total = 0;
    while (total < n) {
      ssize_t r = ::pread(fd_, buf + total, n - total, static_cast<off_t>(offset) + total);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return osError("read", errno);
      if (r == 0) break;
      total += static_cast<size_t>(r);
    }
    return total;
  }

  Result<int64_t> size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return osError("stat", errno);
    return static_cast<int64_t>(st.st_size);
  }

 private:
  int fd_;
};

}  // namespace

Error osError(std::string_view op, int err) {
  ErrorKind kind = err == ENOENT                        ? ErrorKind::NotFound
                   : err == EEXIST                      ? ErrorKind::AlreadyExists
                   : err == ENOSYS || err == EOPNOTSUPP ? ErrorKind::Unsupported
                                                        : ErrorKind::None;
  return Error(std::string(op) + ": " + std::strerror(err), kind, err);
}

Result<std::string> executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return osError("executable path", ec.value());
  return p.string();
}

std::string executableDir() {
  auto p = executablePath();
  if (!p.ok()) return "";
  return std::filesystem::path(*p).parent_path().string();
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

Result<FileKind> fileKind(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return FileKind::Missing;
    return osError("lstat " + path, errno);
  }
  if (S_ISLNK(st.st_mode)) return FileKind::Link;
  if (S_ISREG(st.st_mode)) return FileKind::Regular;
  if (S_ISDIR(st.st_mode)) return FileKind::Directory;
  return FileKind::Other;
}

Result<void> createDirectories(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return osError("mkdir " + path, ec.value());
  return success();
}

Result<void> renameReplace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return osError("rename " + from, errno);
  return success();
}

Result<int64_t> fileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return osError("stat " + path, errno);
  return static_cast<int64_t>(st.st_size);
}

Result<std::unique_ptr<File>> openAppend(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return osError("open " + path, errno);
  return std::unique_ptr<File>(new PosixFile(fd));
}

Result<std::unique_ptr<File>> openRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return osError("open " + path, errno);
  return std::unique_ptr<File>(new PosixFile(fd));
}

std::tm localTime(std::time_t t) {
  std::tm out{};
  ::localtime_r(&t, &out);
  return out;
}

}  // namespace vantik::platform
