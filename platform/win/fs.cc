#include "platform/fs.h"

#include <windows.h>

#include <climits>
#include <string>
#include <vector>

#include "platform/oserror.h"
#include "platform/win/wide.h"

namespace vantik::platform {

namespace {

using win::Handle;
using win::toWide;

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// A path as the wide form the system calls take; invalid UTF-8 is an error of op.
Result<std::wstring> widePath(std::string_view op, const std::string& path) {
  auto w = toWide(path);
  if (!w.ok())
    return Error(std::string(op) + ": " + w.error().message(), ErrorKind::None, ERROR_INVALID_NAME);
  if (w->find(L'\0') != std::wstring::npos) {
    return Error(std::string(op) + ": path contains a NUL", ErrorKind::None, ERROR_INVALID_NAME);
  }
  return w;
}

class WinFile : public File {
 public:
  explicit WinFile(Handle h) : h_(std::move(h)) {}

  Result<size_t> write(std::string_view data) override {
    // One WriteFile call; a handle opened for appending writes at the end of
    // the file as it is at that moment, whoever else appends.
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD done = 0;
    if (!::WriteFile(h_.get(), data.data(), chunk, &done, nullptr)) {
      return osError("write", static_cast<int>(::GetLastError()));
    }
    return static_cast<size_t>(done);
  }

  Result<size_t> readAt(int64_t offset, char* buf, size_t n) override {
    if (offset < 0) return osError("read", ERROR_NEGATIVE_SEEK);
    size_t total = 0;
    while (total < n) {
      const uint64_t at = static_cast<uint64_t>(offset) + total;
      OVERLAPPED ov{};
      ov.Offset = static_cast<DWORD>(at);
      ov.OffsetHigh = static_cast<DWORD>(at >> 32);
      DWORD want = n - total > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n - total);
      DWORD got = 0;
      if (!::ReadFile(h_.get(), buf + total, want, &got, &ov)) {
        DWORD err = ::GetLastError();
        if (err == ERROR_HANDLE_EOF) break;
        return osError("read", static_cast<int>(err));
      }
      if (got == 0) break;
      total += got;
    }
    return total;
  }

  Result<int64_t> size() override {
    LARGE_INTEGER s;
    if (!::GetFileSizeEx(h_.get(), &s)) return osError("stat", static_cast<int>(::GetLastError()));
    return static_cast<int64_t>(s.QuadPart);
  }

 private:
  Handle h_;
};

// The directory part of a path: "C:\a\b" -> "C:\a", "C:\a" -> "C:\", "a" -> "".
std::string parentOf(const std::string& path) {
  size_t end = path.size();
  while (end > 0 && isSeparator(path[end - 1])) --end;  // trailing separators
  size_t slash = path.find_last_of("\\/", end == 0 ? 0 : end - 1);
  if (slash == std::string::npos || end == 0) return "";
  std::string dir = path.substr(0, slash);
  while (dir.size() > 1 && isSeparator(dir.back())) dir.pop_back();
  if (dir.empty() || (dir.size() == 2 && dir[1] == ':')) return path.substr(0, slash + 1);
  return dir;
}

}  // namespace

Error osError(std::string_view op, int err) {
  const auto code = static_cast<DWORD>(err);
  return Error(std::string(op) + ": " + win::systemMessage(code), win::kindOf(code), code);
}

Result<std::string> executablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return osError("executable path", static_cast<int>(::GetLastError()));
    if (n < buf.size()) return win::fromWide(std::wstring_view(buf.data(), n));
    // Truncated: the path did not fit.
    if (buf.size() >= 65536) return osError("executable path", ERROR_INSUFFICIENT_BUFFER);
    buf.resize(buf.size() * 2);
  }
}

std::string executableDir() {
  auto p = executablePath();
  if (!p.ok()) return "";
  return parentOf(*p);
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && !isSeparator(out.back())) out.push_back('\\');
  out.append(name);
  return out;
}

Result<FileKind> fileKind(const std::string& path) {
  auto w = widePath("stat " + path, path);
  if (!w.ok()) return w.error();
  DWORD attrs;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (::GetFileAttributesExW(w->c_str(), GetFileExInfoStandard, &data)) {
    attrs = data.dwFileAttributes;
  } else {
    DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return FileKind::Missing;
    // A file that is open without sharing (the page file, for one) still
    // shows in its directory's listing.
    WIN32_FIND_DATAW found;
    HANDLE f = ::FindFirstFileW(w->c_str(), &found);
    if (f == INVALID_HANDLE_VALUE) return osError("stat " + path, static_cast<int>(err));
    ::FindClose(f);
    attrs = found.dwFileAttributes;
  }
  // Symbolic links, junctions, mount points and every other reparse point.
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return FileKind::Link;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return FileKind::Directory;
  if (attrs & FILE_ATTRIBUTE_DEVICE) return FileKind::Other;
  return FileKind::Regular;
}

Result<void> createDirectories(const std::string& path) {
  auto w = widePath("mkdir " + path, path);
  if (!w.ok()) return w.error();
  DWORD attrs = ::GetFileAttributesW(w->c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return success();
    return osError("mkdir " + path, ERROR_ALREADY_EXISTS);
  }
  std::string parent = parentOf(path);
  if (!parent.empty() && parent != path) {
    auto made = createDirectories(parent);
    if (!made.ok()) return made;
  }
  if (!::CreateDirectoryW(w->c_str(), nullptr)) {
    DWORD err = ::GetLastError();
    attrs = ::GetFileAttributesW(w->c_str());
    if (err == ERROR_ALREADY_EXISTS && attrs != INVALID_FILE_ATTRIBUTES &&
        (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
      return success();  // made by someone else meanwhile
    }
    return osError("mkdir " + path, static_cast<int>(err));
  }
  return success();
}

Result<void> renameReplace(const std::string& from, const std::string& to) {
  auto wf = widePath("rename " + from, from);
  if (!wf.ok()) return wf.error();
  auto wt = widePath("rename " + from, to);
  if (!wt.ok()) return wt.error();
  if (!::MoveFileExW(wf->c_str(), wt->c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return osError("rename " + from, static_cast<int>(::GetLastError()));
  }
  return success();
}

Result<int64_t> fileSize(const std::string& path) {
  auto w = widePath("stat " + path, path);
  if (!w.ok()) return w.error();
  // Opened (links followed) rather than looked up, as stat does.
  Handle h(::CreateFileW(w->c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return osError("stat " + path, static_cast<int>(::GetLastError()));
  LARGE_INTEGER s;
  if (!::GetFileSizeEx(h.get(), &s)) {
    return osError("stat " + path, static_cast<int>(::GetLastError()));
  }
  return static_cast<int64_t>(s.QuadPart);
}

Result<std::unique_ptr<File>> openAppend(const std::string& path) {
  auto w = widePath("open " + path, path);
  if (!w.ok()) return w.error();
  // Append-only access: every write goes to the current end of the file. The
  // file may be read, replaced or renamed by others while it is open.
  Handle h(::CreateFileW(w->c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return osError("open " + path, static_cast<int>(::GetLastError()));
  return std::unique_ptr<File>(new WinFile(std::move(h)));
}

Result<std::unique_ptr<File>> openRead(const std::string& path) {
  auto w = widePath("open " + path, path);
  if (!w.ok()) return w.error();
  Handle h(::CreateFileW(w->c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return osError("open " + path, static_cast<int>(::GetLastError()));
  return std::unique_ptr<File>(new WinFile(std::move(h)));
}

std::tm localTime(std::time_t t) {
  std::tm out{};
  ::localtime_s(&out, &t);
  return out;
}

}  // namespace vantik::platform
