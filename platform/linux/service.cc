// The service manager on Linux: systemd, or a stand-in for it in files.
//
// A service is the unit file <name>.service in the unit directory:
//
//   [Unit]
//   Description=<the description; the display name until one is set>
//   After=network.target
//
//   [Service]
//   Type=simple
//   ExecStart="<executable>" "<argument>"...
//   Restart=on-failure        (from the failure actions, when any restarts)
//   RestartSec=2s             (the first restart's delay)
//
//   [Install]
//   WantedBy=multi-user.target
//
// Automatic start is the enable link multi-user.target.wants/<name>.service
// (what "systemctl enable" makes); without it the service starts on demand.
// systemd up to version 253 has one restart delay only (RestartSteps= and
// RestartMaxDelaySec= came with 254), so the first delay stands for all.
// Dependencies, error control, account, SID type and delayed start have no
// counterpart here: the unit always orders itself after network.target and
// runs as root. Other lines of the file, an administrator's own, are kept.
//
// Only when systemd runs the machine (/run/systemd/system exists) and the unit
// directory is the system's own is systemctl asked to reload units, to stop the
// service and for its state; otherwise the service counts as stopped.
//
// The dispatcher is in servicemain.cc, the unit file's text in unitfile.cc.
#include "platform/service.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "base/threadsafety.h"
#include "platform/cmdline.h"
#include "platform/fs.h"
#include "platform/linux/unitfile.h"
#include "platform/oserror.h"
#include "platform/process.h"
#include "platform/stream.h"

namespace vantik::platform {

namespace {

using namespace unitfile;

constexpr const char* kSystemUnitDir = "/etc/systemd/system";
constexpr const char* kWantsDir = "multi-user.target.wants";

// The process-wide lock of the unit files and the directory setting it guards.
struct Units {
  Mutex mu;  // also held over every change of a unit file
  std::string dir GUARDED_BY(mu) = kSystemUnitDir;
};

Units& units() {
  static Units u;
  return u;
}

class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

bool systemdRuns() {
  struct stat st;
  return ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

// --- Unit files -----------------------------------------------------------

// The lines of a unit file, edited key by key; everything else stays.
class UnitFile {
 public:
  static UnitFile parse(std::string_view text) {
    UnitFile u;
    while (!text.empty()) {
      size_t nl = text.find('\n');
      u.lines_.emplace_back(text.substr(0, nl));
      if (nl == std::string_view::npos) break;
      text.remove_prefix(nl + 1);
    }
    return u;
  }

  std::string render() const {
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

  // The last assignment of key in section.
  std::optional<std::string> get(std::string_view section, std::string_view key) const {
    std::optional<std::string> out;
    auto [begin, end] = range(section);
    for (size_t i = begin; i < end; ++i) {
      std::string_view value;
      if (keyOf(lines_[i], &value) == key) out = std::string(value);
    }
    return out;
  }

  // Sets key in section: the first assignment is replaced and any later ones
  // removed; without one the line goes after the section's last line, and a
  // missing section is added at the end.
  void set(std::string_view section, std::string_view key, std::string_view value) {
    std::string line = std::string(key) + "=" + std::string(value);
    auto [begin, end] = range(section);
    if (begin == npos) {
      if (!lines_.empty() && !trimLine(lines_.back()).empty()) lines_.emplace_back();
      lines_.push_back("[" + std::string(section) + "]");
      lines_.push_back(std::move(line));
      return;
    }
    for (size_t i = begin; i < end; ++i) {
      std::string_view old;
      if (keyOf(lines_[i], &old) == key) {
        lines_[i] = std::move(line);
        unset(section, key, i + 1);
        return;
      }
    }
    size_t at = end;
    while (at > begin && trimLine(lines_[at - 1]).empty()) --at;
    lines_.insert(lines_.begin() + static_cast<ptrdiff_t>(at), std::move(line));
  }

  // Removes the assignments of key in section, from the line `from` of the file on.
  void unset(std::string_view section, std::string_view key, size_t from = 0) {
    auto [begin, end] = range(section);
    if (begin == npos) return;
    if (from > begin) begin = from;
    for (size_t i = end; i > begin; --i) {
      std::string_view value;
      if (keyOf(lines_[i - 1], &value) == key) {
        lines_.erase(lines_.begin() + static_cast<ptrdiff_t>(i - 1));
      }
    }
  }

 private:
  static constexpr size_t npos = static_cast<size_t>(-1);

  static std::optional<std::string_view> header(std::string_view line) {
    line = trimLine(line);
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      return line.substr(1, line.size() - 2);
    }
    return std::nullopt;
  }

  static std::string_view keyOf(std::string_view line, std::string_view* value) {
    line = trimLine(line);
    if (line.empty() || line.front() == '#' || line.front() == ';') return {};
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return {};
    *value = trimLine(line.substr(eq + 1));
    return trimLine(line.substr(0, eq));
  }

  // Lines of the section's body: [begin, end); begin is npos when it is missing.
  std::pair<size_t, size_t> range(std::string_view section) const {
    size_t begin = npos;
    for (size_t i = 0; i < lines_.size(); ++i) {
      auto h = header(lines_[i]);
      if (!h) continue;
      if (begin != npos) return {begin, i};
      if (*h == section) begin = i + 1;
    }
    return {begin, begin == npos ? npos : lines_.size()};
  }

  std::vector<std::string> lines_;
};

// --- systemctl ------------------------------------------------------------

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

Result<Outcome> systemctl(std::vector<std::string> args) {
  std::string path;
  for (const char* p : {"/usr/bin/systemctl", "/bin/systemctl"}) {
    if (::access(p, X_OK) == 0) {
      path = p;
      break;
    }
  }
  if (path.empty()) return Error("systemctl: not found", ErrorKind::NotFound, ENOENT);
  auto pipe = createPipe();
  if (!pipe.ok()) return pipe.error();
  Outcome r;
  ProcessSpec spec;
  spec.path = path;
  spec.args = std::move(args);
  spec.stdoutTo = pipe->writer.get();
  spec.stderrSink = [&r](std::string_view chunk) {
    if (r.err.size() < 4096) r.err.append(chunk);
  };
  auto proc = startProcess(spec);
  pipe->writer->close();
  if (!proc.ok()) return Error::wrap("systemctl", proc.error());
  char buf[4096];
  for (;;) {
    auto n = pipe->reader->read(buf, sizeof buf);
    if (!n.ok()) break;
    if (r.out.size() < 65536) r.out.append(buf, *n);
  }
  auto code = (*proc)->wait();
  if (!code.ok()) return Error::wrap("systemctl", code.error());
  r.code = *code;
  return r;
}

Result<void> systemctlChecked(std::vector<std::string> args) {
  std::string what = "systemctl";
  for (const auto& a : args) what += " " + a;
  auto r = systemctl(std::move(args));
  if (!r.ok()) return r.error();
  if (r->code != 0) {
    return Error(format("%s: exit status %d: %s", what, r->code, std::string(trimLine(r->err))));
  }
  return success();
}

// --- Files ------------------------------------------------------------------

// Makes the system group controlGroupName unless it exists: its members may
// connect to the engine's control socket.
Result<void> ensureControlGroup() {
  if (::getgrnam(controlGroupName) != nullptr) return success();
  std::string path;
  for (const char* p : {"/usr/sbin/groupadd", "/sbin/groupadd"}) {
    if (::access(p, X_OK) == 0) {
      path = p;
      break;
    }
  }
  if (path.empty()) return Error("groupadd: not found", ErrorKind::NotFound, ENOENT);
  std::string err;
  ProcessSpec spec;
  spec.path = path;
  spec.args = {"--system", controlGroupName};
  spec.stderrSink = [&err](std::string_view chunk) {
    if (err.size() < 4096) err.append(chunk);
  };
  auto proc = startProcess(spec);
  if (!proc.ok()) return Error::wrap("groupadd", proc.error());
  auto code = (*proc)->wait();
  if (!code.ok()) return Error::wrap("groupadd", code.error());
  // 9: the group exists (made meanwhile).
  if (*code != 0 && *code != 9) {
    return Error(format("groupadd %s: exit status %d: %s", controlGroupName, *code,
                        std::string(trimLine(err))));
  }
  return success();
}

Result<std::string> readUnit(const std::string& path) {
  auto text = readWholeFile(path);
  if (!text.ok()) return text.error();
  return std::move(*text);
}

Result<void> writeUnit(const std::string& dir, const std::string& file, const std::string& text) {
  const std::string path = dir + "/" + file;
  const std::string temp = dir + "/." + file + ".tmp";
  ::unlink(temp.c_str());
  OwnedFd f(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (f.get() < 0) return osError(format("write %s", path), errno);
  auto fail = [&](int err) {
    ::unlink(temp.c_str());
    return osError(format("write %s", path), err);
  };
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(f.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(f.get()) != 0) return fail(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  OwnedFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() >= 0) ::fsync(d.get());
  return success();
}

class UnitService : public ServiceHandle {
 public:
  UnitService(std::string dir, std::string name)
      : dir_(std::move(dir)), name_(std::move(name)), file_(name_ + ".service") {}

  Result<ServiceConfig> queryConfig() override {
    MutexLock lock(units().mu);
    auto text = readUnit(path());
    if (!text.ok()) return text.error();
    UnitFile u = UnitFile::parse(*text);
    ServiceConfig c;
    c.serviceType = serviceWin32OwnProcess;
    c.startType = enabled() ? StartType::Automatic : StartType::Manual;
    std::string cmd;
    for (const auto& a : splitExecStart(u.get("Service", "ExecStart").value_or(""))) {
      if (!cmd.empty()) cmd.push_back(' ');
      cmd += quoteArgument(a);
    }
    c.binaryPath = std::move(cmd);
    c.description = unescapeText(u.get("Unit", "Description").value_or(""));
    return c;
  }

  Result<void> changeConfig(const ServiceConfig& config) override {
    std::string text = !config.description.empty() ? config.description : config.displayName;
    std::optional<std::string> exec;
    if (!config.binaryPath.empty()) {
      auto e = execStartOf(config.binaryPath);
      if (!e.ok()) return e.error();
      exec = std::move(*e);
    }
    std::optional<std::string> description;
    if (!text.empty()) {
      auto d = unitText("description", text);
      if (!d.ok()) return d.error();
      description = std::move(*d);
    }
    return edit(
        [&](UnitFile& u) {
          if (exec) u.set("Service", "ExecStart", *exec);
          if (description) u.set("Unit", "Description", *description);
        },
        config.startType == StartType::Automatic);
  }

  Result<void> setDescription(std::string_view text) override {
    auto d = unitText("description", text);
    if (!d.ok()) return d.error();
    return edit([&](UnitFile& u) { u.set("Unit", "Description", *d); }, std::nullopt);
  }

  Result<void> setFailureActions(const FailureActions& actions) override {
    std::optional<std::chrono::milliseconds> delay;
    for (const auto& a : actions.actions) {
      if (a.type == RecoveryType::Restart) {
        delay = a.delay;
        break;
      }
    }
    return edit(
        [&](UnitFile& u) {
          if (!delay) {
            u.set("Service", "Restart", "no");
            u.unset("Service", "RestartSec");
            return;
          }
          u.set("Service", "Restart", "on-failure");
          auto ms = delay->count();
          u.set("Service", "RestartSec",
                ms % 1000 == 0 ? format("%ds", ms / 1000) : format("%dms", ms));
        },
        std::nullopt);
  }

  Result<ServiceStatus> control(ServiceCmd cmd) override {
    if (cmd != ServiceCmd::Stop) {
      return invalid(format("service %s: control %d is not supported here", name_,
                            static_cast<uint32_t>(cmd)));
    }
    if (!managed()) {
      return Error(format("service %s is not running", name_), ErrorKind::None, ESRCH);
    }
    auto st = queryStatus();
    if (!st.ok()) return st.error();
    if (auto r = systemctlChecked({"stop", "--no-block", file_}); !r.ok()) return r.error();
    return st;
  }

  Result<ServiceStatus> queryStatus() override {
    ServiceStatus s;
    s.state = ServiceState::Stopped;
    if (!managed()) return s;
    auto r = systemctl({"is-active", file_});
    if (!r.ok()) return r.error();
    std::string_view word = trimLine(r->out);
    if (word == "active" || word == "reloading") {
      s.state = ServiceState::Running;
      s.accepts = acceptStop | acceptShutdown;
    } else if (word == "activating") {
      s.state = ServiceState::StartPending;
    } else if (word == "deactivating") {
      s.state = ServiceState::StopPending;
    }
    return s;
  }

  Result<void> remove() override {
    MutexLock lock(units().mu);
    const std::string link = linkPath();
    if (::unlink(link.c_str()) != 0 && errno != ENOENT) {
      return osError(format("remove %s", link), errno);
    }
    if (::unlink(path().c_str()) != 0) return osError(format("remove %s", path()), errno);
    if (managed()) return systemctlChecked({"daemon-reload"});
    return success();
  }

  // Writes the unit's first version and its enable link.
  Result<void> create(const ServiceConfig& c) {
    auto exec = execStartOf(c.binaryPath);
    if (!exec.ok()) return exec.error();
    auto description = unitText("display name", c.displayName);
    if (!description.ok()) return description.error();
    std::string text = "[Unit]\nDescription=" + *description +
                       "\nAfter=network.target\n\n[Service]\nType=simple\nExecStart=" + *exec +
                       "\n\n[Install]\nWantedBy=multi-user.target\n";
    MutexLock lock(units().mu);
    struct stat st;
    if (::lstat(path().c_str(), &st) == 0) {
      return Error(format("service %s already exists", name_), ErrorKind::None, EEXIST);
    }
    if (auto r = createDirectories(dir_); !r.ok()) return r.error();
    if (auto r = writeUnit(dir_, file_, text); !r.ok()) return r;
    if (auto r = setEnabled(c.startType == StartType::Automatic); !r.ok()) return r;
    return reload();
  }

 private:
  std::string path() const { return dir_ + "/" + file_; }
  std::string linkPath() const { return dir_ + "/" + kWantsDir + "/" + file_; }
  bool managed() const { return dir_ == kSystemUnitDir && systemdRuns(); }
  Result<void> reload() { return managed() ? systemctlChecked({"daemon-reload"}) : success(); }

  bool enabled() const {
    struct stat st;
    return ::lstat(linkPath().c_str(), &st) == 0;
  }

  Result<void> setEnabled(bool on) {
    const std::string link = linkPath();
    if (!on) {
      if (::unlink(link.c_str()) != 0 && errno != ENOENT) {
        return osError(format("disable %s", file_), errno);
      }
      return success();
    }
    if (auto r = createDirectories(dir_ + "/" + kWantsDir); !r.ok()) return r.error();
    ::unlink(link.c_str());
    if (::symlink(path().c_str(), link.c_str()) != 0) {
      return osError(format("enable %s", file_), errno);
    }
    return success();
  }

  // Reads the unit, applies the change, writes it back and reloads; with
  // automatic set, also sets or clears the enable link.
  template <class F>
  Result<void> edit(F change, std::optional<bool> automatic) {
    MutexLock lock(units().mu);
    auto text = readUnit(path());
    if (!text.ok()) return text.error();
    UnitFile u = UnitFile::parse(*text);
    change(u);
    if (auto r = writeUnit(dir_, file_, u.render()); !r.ok()) return r;
    if (automatic) {
      if (auto r = setEnabled(*automatic); !r.ok()) return r;
    }
    return reload();
  }

  std::string dir_;
  std::string name_;
  std::string file_;
};

bool validName(std::string_view name) {
  if (name.empty() || name.size() > 200) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.' || c == ':';
    if (!ok) return false;
  }
  return name != "." && name != "..";
}

class UnitManager : public ServiceControlManager {
 public:
  explicit UnitManager(std::string dir) : dir_(std::move(dir)) {}

  Result<std::unique_ptr<ServiceHandle>> openService(std::string_view name) override {
    if (!validName(name)) return invalid(format("invalid service name %q", name));
    const std::string path = dir_ + "/" + std::string(name) + ".service";
    auto kind = fileKind(path);
    if (!kind.ok()) return kind.error();
    if (*kind != FileKind::Regular) {
      return Error(format("service %s does not exist", name), ErrorKind::NotFound, ENOENT);
    }
    return std::unique_ptr<ServiceHandle>(new UnitService(dir_, std::string(name)));
  }

  Result<std::unique_ptr<ServiceHandle>> createService(std::string_view name,
                                                       const ServiceConfig& config) override {
    if (!validName(name)) return invalid(format("invalid service name %q", name));
    auto s = std::make_unique<UnitService>(dir_, std::string(name));
    if (auto r = s->create(config); !r.ok()) return r.error();
    // Installed as a system service: the group that may control the engine.
    if (dir_ == kSystemUnitDir) {
      if (auto r = ensureControlGroup(); !r.ok()) return r.error();
    }
    return std::unique_ptr<ServiceHandle>(std::move(s));
  }

 private:
  std::string dir_;
};

}  // namespace

void setServiceUnitDir(std::string path) {
  Units& u = units();
  MutexLock lock(u.mu);
  u.dir = path.empty() ? std::string(kSystemUnitDir) : std::move(path);
}

Result<std::unique_ptr<ServiceControlManager>> connectServiceManager() {
  Units& u = units();
  MutexLock lock(u.mu);
  return std::unique_ptr<ServiceControlManager>(new UnitManager(u.dir));
}

}  // namespace vantik::platform
