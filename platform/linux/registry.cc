// The file-backed registry store.
//
// Layout under the root directory: every key is a directory; its subkeys are
// directories inside it, named by the key name's canonical form (ASCII letters
// lowered, bytes outside [a-z0-9 ._{}-] written as %XX). Each key directory
// holds "@key.json":
//
//   {"name":"VantikVPN","values":[
//     {"name":"Version","type":"REG_DWORD","data":2},
//     {"name":"Name","type":"REG_MULTI_SZ","data":["."]}
//   ]}
//
// "name" is the key's spelling when it was created; values are kept in the
// order they were first written. Entries that begin with '@' belong to the
// store (the canonical form never begins with '@'): "@lock" in the root, and
// the transient "@key.json.tmp", "@new" and "@del", which a crash may leave
// and the next change in that directory removes.
//
// Every change runs under a process-wide mutex and an exclusive flock on
// "@lock", so threads and processes never lose each other's updates. A value
// file is replaced by writing a temporary file, syncing it and renaming it over
// the old one; a new key is prepared as "@new" and renamed into place; a
// deleted key is first renamed to "@del". Readers therefore see a key's old
// state or its new one, never a mix. Inside the root no link is followed.
#include "platform/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/threadsafety.h"
#include "base/utf8.h"
#include "platform/fs.h"
#include "platform/linux/regfile.h"
#include "platform/oserror.h"

namespace vantik::platform {

namespace {

using namespace regfile;

constexpr const char* kDefaultRoot = "/var/lib/vantik/registry";
constexpr const char* kKeyFile = "@key.json";
constexpr const char* kKeyTemp = "@key.json.tmp";
constexpr const char* kNewDir = "@new";
constexpr const char* kDelDir = "@del";
constexpr const char* kLockFile = "@lock";
constexpr int64_t kMaxKeyFile = 64 << 20;  // refuse to load anything larger

// The process-wide lock of the store and the root it guards.
struct Store {
  Mutex mu;
  std::string root GUARDED_BY(mu) = kDefaultRoot;
};

Store& store() {
  static Store s;
  return s;
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Removes a store-owned leftover (a file, or a directory of files and
// directories), without following links. Missing is fine.
void removeEntry(int dirfd, const char* name, int depth = 0) {
  struct stat st;
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlinkat(dirfd, name, 0);
    return;
  }
  if (depth < 8) {
    int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      if (DIR* d = ::fdopendir(fd)) {
        std::vector<std::string> names;
        while (dirent* e = ::readdir(d)) {
          std::string_view n = e->d_name;
          if (n != "." && n != "..") names.emplace_back(n);
        }
        for (const auto& n : names) removeEntry(::dirfd(d), n.c_str(), depth + 1);
        ::closedir(d);
      } else {
        ::close(fd);
      }
    }
  }
  ::unlinkat(dirfd, name, AT_REMOVEDIR);
}

Result<void> writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return osError("write registry key", errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return success();
}

// Replaces the key file in dirfd: temporary file, fsync, rename, fsync of the directory.
Result<void> writeKeyFile(int dirfd, const KeyData& k, std::string_view where) {
  ::unlinkat(dirfd, kKeyTemp, 0);
  Fd f(::openat(dirfd, kKeyTemp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (f.get() < 0) return osError(format("write registry key %q", where), errno);
  auto fail = [&](Error e) {
    f.reset();
    ::unlinkat(dirfd, kKeyTemp, 0);
    return e;
  };
  if (auto w = writeAll(f.get(), encodeKey(k)); !w.ok()) return fail(w.error());
  if (::fsync(f.get()) != 0) return fail(osError(format("write registry key %q", where), errno));
  f.reset();
  if (::renameat(dirfd, kKeyTemp, dirfd, kKeyFile) != 0) {
    return fail(osError(format("write registry key %q", where), errno));
  }
  ::fsync(dirfd);
  return success();
}

// The key file of dirfd; a key directory without one is a key with no values.
Result<KeyData> readKeyFile(int dirfd, std::string_view fallbackName, std::string_view where) {
  Fd f(::openat(dirfd, kKeyFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (f.get() < 0) {
    if (errno == ENOENT) return KeyData{std::string(fallbackName), {}};
    return osError(format("read registry key %q", where), errno);
  }
  struct stat st;
  if (::fstat(f.get(), &st) != 0) return osError(format("read registry key %q", where), errno);
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxKeyFile) {
    return Error(format("registry key %q is damaged: bad key file", where), ErrorKind::None,
                 EINVAL);
  }
  std::string data;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return osError(format("read registry key %q", where), errno);
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (static_cast<int64_t>(data.size()) > kMaxKeyFile) break;
  }
  return decodeKey(data, where);
}

// An exclusive lock on the store for the duration of one change, across processes.
Result<Fd> lockStore(int rootfd) {
  Fd f(::openat(rootfd, kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (f.get() < 0) return osError("lock registry", errno);
  while (::flock(f.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return osError("lock registry", errno);
  }
  return f;
}

// The root directory itself may be reached through links; nothing below it is.
Result<Fd> openRoot(const std::string& root, bool create, std::string_view path) {
  if (create) {
    if (auto r = createDirectories(root); !r.ok()) return r.error();
  }
  Fd f(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (f.get() < 0) {
    return osError(format("open registry key %q", path), errno);
  }
  return f;
}

Result<Fd> openChild(int dirfd, const std::string& canon, std::string_view path) {
  Fd f(::openat(dirfd, canon.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (f.get() < 0) {
    int err = errno;
    if (err == ELOOP) err = ENOTDIR;  // a link where a key should be is not a key
    return osError(format("open registry key %q", path), err);
  }
  return f;
}

// Creates the subkey canon of dirfd, with spelling as its name, atomically.
Result<void> createChild(int dirfd, const std::string& canon, const std::string& spelling,
                         std::string_view path) {
  removeEntry(dirfd, kNewDir);
  if (::mkdirat(dirfd, kNewDir, 0755) != 0) {
    return osError(format("create registry key %q", path), errno);
  }
  auto cleanup = [&](Error e) {
    removeEntry(dirfd, kNewDir);
    return e;
  };
  Fd nf(::openat(dirfd, kNewDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (nf.get() < 0) return cleanup(osError(format("create registry key %q", path), errno));
  if (auto w = writeKeyFile(nf.get(), KeyData{spelling, {}}, path); !w.ok()) {
    return cleanup(w.error());
  }
  nf.reset();
  if (::renameat(dirfd, kNewDir, dirfd, canon.c_str()) != 0) {
    return cleanup(osError(format("create registry key %q", path), errno));
  }
  ::fsync(dirfd);
  return success();
}

// Whether the directory has an entry that is not the store's own.
Result<bool> hasSubkeys(int keyfd, std::string_view path) {
  int fd = ::openat(keyfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return osError(format("delete registry key %q", path), errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return osError(format("delete registry key %q", path), err);
  }
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != ".." && !n.starts_with('@')) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

bool isDeleted(int fd) {
  struct stat st;
  return ::fstat(fd, &st) != 0 || st.st_nlink == 0;
}

class FileKey : public RegistryKey {
 public:
  FileKey(Fd dir, std::string root, std::string path, std::string spelling, RegAccess access)
      : dir_(std::move(dir)),
        root_(std::move(root)),
        path_(std::move(path)),
        spelling_(std::move(spelling)),
        access_(access) {}

  Result<void> setString(std::string_view name, std::string_view value) override {
    return setText(name, value, RegType::String);
  }
  Result<void> setExpandString(std::string_view name, std::string_view value) override {
    return setText(name, value, RegType::ExpandString);
  }
  Result<void> setDword(std::string_view name, uint32_t value) override {
    RegValue v;
    v.type = RegType::Dword;
    v.number = value;
    return set(name, std::move(v));
  }
  Result<void> setMultiString(std::string_view name,
                              const std::vector<std::string>& value) override {
    for (const auto& s : value) {
      // An empty string would end the list in the registry's own encoding.
      if (s.empty()) return invalidArg(format("invalid data for registry value %q", name));
      if (auto c = checkText(name, s); !c.ok()) return c;
    }
    RegValue v;
    v.type = RegType::MultiString;
    v.list = value;
    return set(name, std::move(v));
  }

  Result<RegValue> value(std::string_view name) override {
    auto all = values();
    if (!all.ok()) return all.error();
    for (auto& v : *all) {
      if (equalFold(v.name, name)) return std::move(v);
    }
    return Error(format("registry value %q not found", name), ErrorKind::NotFound, ENOENT);
  }

  Result<std::vector<RegValue>> values() override {
    if (access_ == RegAccess::SetValue) {
      return osError(format("read registry key %q", path_), EACCES);
    }
    MutexLock lock(store().mu);
    if (isDeleted(dir_.get())) return deleted();
    auto k = readKeyFile(dir_.get(), spelling_, path_);
    if (!k.ok()) return k.error();
    return std::move(k->values);
  }

 private:
  Result<void> setText(std::string_view name, std::string_view value, RegType type) {
    if (auto c = checkText(name, value); !c.ok()) return c;
    RegValue v;
    v.type = type;
    v.text = value;
    return set(name, std::move(v));
  }

  Result<void> set(std::string_view name, RegValue v) {
    if (access_ == RegAccess::Read) return osError(format("write registry key %q", path_), EACCES);
    if (auto c = checkValueName(name); !c.ok()) return c;
    MutexLock lock(store().mu);
    Fd root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) return osError(format("write registry key %q", path_), errno);
    auto held = lockStore(root.get());
    if (!held.ok()) return held.error();
    if (isDeleted(dir_.get())) return deleted();
    auto k = readKeyFile(dir_.get(), spelling_, path_);
    if (!k.ok()) return k.error();
    bool replaced = false;
    for (RegValue& old : k->values) {
      if (equalFold(old.name, name)) {  // keeps its place and first spelling
        v.name = std::move(old.name);
        old = std::move(v);
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      v.name = name;
      k->values.push_back(std::move(v));
    }
    return writeKeyFile(dir_.get(), *k, path_);
  }

  Error deleted() const {
    return Error(format("registry key %q has been deleted", path_), ErrorKind::None, EIDRM);
  }

  Fd dir_;
  std::string root_;
  std::string path_;
  std::string spelling_;
  RegAccess access_;
};

// Walks from the root to the key, creating missing keys when asked. Sets
// existed to whether the last key was there already.
Result<Fd> walk(int rootfd, const std::vector<std::string>& parts, std::string_view path,
                bool create, bool* existed) {
  Fd cur;
  int at = rootfd;
  for (size_t i = 0; i < parts.size(); ++i) {
    auto canon = canonicalName(parts[i]);
    if (!canon.ok()) return canon.error();
    auto next = openChild(at, *canon, path);
    bool made = false;
    if (!next.ok() && next.error().is(ErrorKind::NotFound) && create) {
      if (auto c = createChild(at, *canon, parts[i], path); !c.ok()) return c.error();
      made = true;
      next = openChild(at, *canon, path);
    }
    if (!next.ok()) return next.error();
    if (existed != nullptr) *existed = !made;
    cur = std::move(*next);
    at = cur.get();
  }
  return cur;
}

// An operation on the key at path begins (under the store's mutex): the path's parts,
// the store's root opened (created when asked) and, for a change, the
// store's lock across processes taken.
struct StoreAt {
  std::vector<std::string> parts;
  std::string root;
  Fd rootfd;
  Fd held;  // the lock file, when locked
};

Result<StoreAt> openStore(std::string_view path, const std::string& root, bool create,
                          bool forChange) {
  StoreAt at;
  auto parts = splitPath(path);
  if (!parts.ok()) return parts.error();
  at.parts = std::move(*parts);
  at.root = root;
  auto rootfd = openRoot(at.root, create, path);
  if (!rootfd.ok()) return rootfd.error();
  at.rootfd = std::move(*rootfd);
  if (forChange) {
    auto held = lockStore(at.rootfd.get());
    if (!held.ok()) return held.error();
    at.held = std::move(*held);
  }
  return at;
}

}  // namespace

void setRegistryRoot(std::string path) {
  Store& st = store();
  MutexLock lock(st.mu);
  st.root = path.empty() ? std::string(kDefaultRoot) : std::move(path);
}

Result<CreatedKey> createKey(std::string_view path, RegAccess access) {
  Store& st = store();
  MutexLock lock(st.mu);
  auto at = openStore(path, st.root, true, true);
  if (!at.ok()) return at.error();
  bool existed = false;
  auto dir = walk(at->rootfd.get(), at->parts, path, true, &existed);
  if (!dir.ok()) return dir.error();
  CreatedKey out;
  out.key = std::make_unique<FileKey>(std::move(*dir), at->root, std::string(path),
                                      at->parts.back(), access);
  out.existed = existed;
  return out;
}

Result<std::unique_ptr<RegistryKey>> openKey(std::string_view path, RegAccess access) {
  Store& st = store();
  MutexLock lock(st.mu);
  auto at = openStore(path, st.root, false, false);
  if (!at.ok()) return at.error();
  auto dir = walk(at->rootfd.get(), at->parts, path, false, nullptr);
  if (!dir.ok()) return dir.error();
  return std::unique_ptr<RegistryKey>(
      new FileKey(std::move(*dir), at->root, std::string(path), at->parts.back(), access));
}

Result<void> deleteKey(std::string_view path) {
  Store& st = store();
  MutexLock lock(st.mu);
  auto at = openStore(path, st.root, false, true);
  if (!at.ok()) return at.error();
  const std::vector<std::string> parentParts(at->parts.begin(), at->parts.end() - 1);
  Fd parent;
  int parentfd = at->rootfd.get();
  if (!parentParts.empty()) {
    auto p = walk(at->rootfd.get(), parentParts, path, false, nullptr);
    if (!p.ok()) return p.error();
    parent = std::move(*p);
    parentfd = parent.get();
  }
  auto canon = canonicalName(at->parts.back());
  if (!canon.ok()) return canon.error();
  auto key = openChild(parentfd, *canon, path);
  if (!key.ok()) return key.error();
  auto sub = hasSubkeys(key->get(), path);
  if (!sub.ok()) return sub.error();
  if (*sub) {
    return Error(format("delete registry key %q: the key has subkeys", path), ErrorKind::None,
                 ENOTEMPTY);
  }
  key->reset();
  removeEntry(parentfd, kDelDir);
  if (::renameat(parentfd, canon->c_str(), parentfd, kDelDir) != 0) {
    return osError(format("delete registry key %q", path), errno);
  }
  ::fsync(parentfd);
  removeEntry(parentfd, kDelDir);
  return success();
}

}  // namespace vantik::platform
