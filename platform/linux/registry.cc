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
#include <mutex>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/utf8.h"
#include "platform/fs.h"
#include "platform/oserror.h"

namespace vantik::platform {

namespace {

constexpr const char* kDefaultRoot = "/var/lib/vantik/registry";
constexpr const char* kKeyFile = "@key.json";
constexpr const char* kKeyTemp = "@key.json.tmp";
constexpr const char* kNewDir = "@new";
constexpr const char* kDelDir = "@del";
constexpr const char* kLockFile = "@lock";
constexpr size_t kMaxKeyName = 255;        // as the Windows registry
constexpr size_t kMaxValueName = 16383;    // as the Windows registry
constexpr int64_t kMaxKeyFile = 64 << 20;  // refuse to load anything larger

std::mutex& storeMu() {
  static std::mutex mu;
  return mu;
}

std::string& rootSetting() {  // guarded by storeMu
  static std::string root = kDefaultRoot;
  return root;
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

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    if (utf8::decode(s, i, len) == utf8::kInvalid) return false;
    i += len;
  }
  return true;
}

Error invalidArg(std::string message) { return Error(std::move(message), ErrorKind::None, EINVAL); }

// The key path's components, in the caller's spelling.
Result<std::vector<std::string>> splitPath(std::string_view path) {
  auto bad = [&](std::string_view why) {
    return invalidArg(format("invalid registry key path %q: %s", path, why));
  };
  if (path.empty()) return bad("empty");
  if (!validUtf8(path)) return bad("not UTF-8");
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t end = path.find('\\', start);
    std::string_view part =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty()) return bad("empty key name");
    if (part == "." || part == "..") return bad("relative key name");
    if (part.find('/') != std::string_view::npos) return bad("'/' in a key name");
    if (part.find('\0') != std::string_view::npos) return bad("NUL in a key name");
    if (part.size() > kMaxKeyName) return bad("key name too long");
    out.emplace_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// The directory name of a key name: never empty, ".", ".." or '@'-led.
Result<std::string> canonicalName(std::string_view name) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char raw : name) {
    char c = lowerAscii(raw);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '.' || c == '_' ||
        c == '-' || c == '{' || c == '}') {
      out.push_back(c);
    } else {
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 15]);
    }
  }
  if (out.size() > kMaxKeyName) {
    return invalidArg(format("invalid registry key name %q: too long", name));
  }
  return out;
}

Result<void> checkValueName(std::string_view name) {
  if (name.size() > kMaxValueName || name.find('\0') != std::string_view::npos ||
      !validUtf8(name)) {
    return invalidArg(format("invalid registry value name %q", name));
  }
  return success();
}

Result<void> checkText(std::string_view name, std::string_view text) {
  if (text.find('\0') != std::string_view::npos || !validUtf8(text)) {
    return invalidArg(format("invalid data for registry value %q", name));
  }
  return success();
}

const char* typeName(RegType t) {
  switch (t) {
    case RegType::String:
      return "REG_SZ";
    case RegType::ExpandString:
      return "REG_EXPAND_SZ";
    case RegType::Dword:
      return "REG_DWORD";
    case RegType::MultiString:
      return "REG_MULTI_SZ";
  }
  return "?";
}

struct KeyData {
  std::string name;
  std::vector<RegValue> values;
};

std::string encodeKey(const KeyData& k) {
  std::string out = "{\"name\":";
  appendJsonString(out, k.name);
  out += ",\"values\":[";
  bool first = true;
  for (const RegValue& v : k.values) {
    JsonValue o = JsonValue::object();
    o.set("name", v.name);
    o.set("type", typeName(v.type));
    switch (v.type) {
      case RegType::String:
      case RegType::ExpandString:
        o.set("data", v.text);
        break;
      case RegType::Dword:
        o.set("data", static_cast<int64_t>(v.number));
        break;
      case RegType::MultiString: {
        JsonValue list = JsonValue::array();
        for (const auto& s : v.list) list.push(s);
        o.set("data", std::move(list));
        break;
      }
    }
    out += first ? "\n  " : ",\n  ";
    first = false;
    appendJson(out, o, KeyOrder::Insertion);
  }
  out += first ? "]}\n" : "\n]}\n";
  return out;
}

Result<KeyData> decodeKey(std::string_view text, std::string_view where) {
  auto corrupt = [&](std::string_view why) {
    return Error(format("registry key %q is damaged: %s", where, why), ErrorKind::None, EINVAL);
  };
  auto doc = parseJson(text);
  if (!doc.ok()) return corrupt(doc.error().message());
  const JsonValue* name = doc->isObject() ? doc->find("name") : nullptr;
  const JsonValue* values = doc->isObject() ? doc->find("values") : nullptr;
  if (name == nullptr || !name->isString() || values == nullptr || !values->isArray()) {
    return corrupt("no name or values");
  }
  KeyData k;
  k.name = name->asString();
  for (const JsonValue& item : values->asArray()) {
    const JsonValue* vn = item.isObject() ? item.find("name") : nullptr;
    const JsonValue* vt = item.isObject() ? item.find("type") : nullptr;
    const JsonValue* vd = item.isObject() ? item.find("data") : nullptr;
    if (vn == nullptr || !vn->isString() || vt == nullptr || !vt->isString() || vd == nullptr) {
      return corrupt("malformed value");
    }
    RegValue v;
    v.name = vn->asString();
    const std::string& t = vt->asString();
    if ((t == "REG_SZ" || t == "REG_EXPAND_SZ") && vd->isString()) {
      v.type = t == "REG_SZ" ? RegType::String : RegType::ExpandString;
      v.text = vd->asString();
    } else if (t == "REG_DWORD" && vd->isInt() && vd->asInt() >= 0 &&
               vd->asInt() <= int64_t{0xFFFFFFFF}) {
      v.type = RegType::Dword;
      v.number = static_cast<uint32_t>(vd->asInt());
    } else if (t == "REG_MULTI_SZ" && vd->isArray()) {
      v.type = RegType::MultiString;
      for (const JsonValue& s : vd->asArray()) {
        if (!s.isString()) return corrupt("malformed value");
        v.list.push_back(s.asString());
      }
    } else {
      return corrupt(format("value %q has a bad type or data", v.name));
    }
    k.values.push_back(std::move(v));
  }
  return k;
}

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
    if (auto c = checkText(name, value); !c.ok()) return c;
    RegValue v;
    v.type = RegType::String;
    v.text = value;
    return set(name, std::move(v));
  }
  Result<void> setExpandString(std::string_view name, std::string_view value) override {
    if (auto c = checkText(name, value); !c.ok()) return c;
    RegValue v;
    v.type = RegType::ExpandString;
    v.text = value;
    return set(name, std::move(v));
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
    std::lock_guard lock(storeMu());
    if (isDeleted(dir_.get())) return deleted();
    auto k = readKeyFile(dir_.get(), spelling_, path_);
    if (!k.ok()) return k.error();
    return std::move(k->values);
  }

 private:
  Result<void> set(std::string_view name, RegValue v) {
    if (access_ == RegAccess::Read) return osError(format("write registry key %q", path_), EACCES);
    if (auto c = checkValueName(name); !c.ok()) return c;
    std::lock_guard lock(storeMu());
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

}  // namespace

void setRegistryRoot(std::string path) {
  std::lock_guard lock(storeMu());
  rootSetting() = path.empty() ? std::string(kDefaultRoot) : std::move(path);
}

Result<CreatedKey> createKey(std::string_view path, RegAccess access) {
  auto parts = splitPath(path);
  if (!parts.ok()) return parts.error();
  std::lock_guard lock(storeMu());
  const std::string root = rootSetting();
  auto rootfd = openRoot(root, true, path);
  if (!rootfd.ok()) return rootfd.error();
  auto held = lockStore(rootfd->get());
  if (!held.ok()) return held.error();
  bool existed = false;
  auto dir = walk(rootfd->get(), *parts, path, true, &existed);
  if (!dir.ok()) return dir.error();
  CreatedKey out;
  out.key =
      std::make_unique<FileKey>(std::move(*dir), root, std::string(path), parts->back(), access);
  out.existed = existed;
  return out;
}

Result<std::unique_ptr<RegistryKey>> openKey(std::string_view path, RegAccess access) {
  auto parts = splitPath(path);
  if (!parts.ok()) return parts.error();
  std::lock_guard lock(storeMu());
  const std::string root = rootSetting();
  auto rootfd = openRoot(root, false, path);
  if (!rootfd.ok()) return rootfd.error();
  auto dir = walk(rootfd->get(), *parts, path, false, nullptr);
  if (!dir.ok()) return dir.error();
  return std::unique_ptr<RegistryKey>(
      new FileKey(std::move(*dir), root, std::string(path), parts->back(), access));
}

Result<void> deleteKey(std::string_view path) {
  auto parts = splitPath(path);
  if (!parts.ok()) return parts.error();
  std::lock_guard lock(storeMu());
  const std::string root = rootSetting();
  auto rootfd = openRoot(root, false, path);
  if (!rootfd.ok()) return rootfd.error();
  auto held = lockStore(rootfd->get());
  if (!held.ok()) return held.error();
  const std::vector<std::string> parentParts(parts->begin(), parts->end() - 1);
  Fd parent;
  int parentfd = rootfd->get();
  if (!parentParts.empty()) {
    auto p = walk(rootfd->get(), parentParts, path, false, nullptr);
    if (!p.ok()) return p.error();
    parent = std::move(*p);
    parentfd = parent.get();
  }
  auto canon = canonicalName(parts->back());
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
