// The local control channel on Windows: named pipes in byte mode with
// overlapped I/O, so that close() and read deadlines can end an operation that
// is waiting. The pipe name is the path (\\.\pipe\NAME).
#include "platform/stream.h"

#include <windows.h>
// sddl.h after windows.h, whose types it needs.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <vector>

#include "base/format.h"
#include "base/threadsafety.h"
#include "platform/deadline.h"
#include "platform/oserror.h"
#include "platform/win/wide.h"

namespace vantik::platform {

namespace {

using win::Handle;

constexpr int64_t kNoDeadline = INT64_MAX;

// Owner LocalSystem; a protected DACL: LocalSystem and Administrators full
// access, interactive users read and write. Network logons get nothing.
constexpr const wchar_t* kControlPipeSddl = L"O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)";
constexpr DWORD kInBufferSize = 65536;    // client to server
constexpr DWORD kOutBufferSize = 262144;  // server to client
constexpr DWORD kPipeMode =
    PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
// How long dialLocal waits while every instance of the pipe is busy.
constexpr auto kDialBusyWait = std::chrono::seconds(2);
constexpr DWORD kMaxChunk = 1u << 30;

Error closedStreamError() { return Error("use of closed connection", ErrorKind::Closed); }
Error closedListenerError() { return Error("use of closed listener", ErrorKind::Closed); }
Error timeoutError() { return Error("read: i/o timeout", ErrorKind::Timeout); }

// Milliseconds until t for a wait, rounded up so that a wake-up is never early.
DWORD waitMillis(TimePoint t) { return static_cast<DWORD>(millisUntil(t, INFINITE - 1)); }

Result<Handle> manualEvent() {
  HANDLE e = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (e == nullptr) return osError("create event", static_cast<int>(::GetLastError()));
  return Handle(e);
}

bool peerGone(DWORD err) {
  return err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED || err == ERROR_NO_DATA;
}

// How an overlapped operation ended.
struct IoOutcome {
  bool ok = false;  // completed; bytes is what it moved
  DWORD bytes = 0;
  DWORD err = 0;          // the failure's code when !ok
  bool closed = false;    // ended by close()
  bool timedOut = false;  // ended by the deadline
};

// Waits for the overlapped operation that `started` began on h, for `wake` or
// until the deadline, whichever comes first. An operation that must stop is
// cancelled and waited for, so ov and the buffer are free when this returns;
// one that completed in the meantime reports its bytes.
IoOutcome finishIo(HANDLE h, OVERLAPPED& ov, BOOL started, HANDLE wake,
                   std::optional<TimePoint> deadline) {
  IoOutcome out;
  if (!started) {
    DWORD err = ::GetLastError();
    if (err != ERROR_IO_PENDING) {
      out.err = err;
      return out;
    }
    HANDLE events[2] = {ov.hEvent, wake};
    for (;;) {
      DWORD ms = deadline ? waitMillis(*deadline) : INFINITE;
      DWORD w = ::WaitForMultipleObjects(2, events, FALSE, ms);
      if (w == WAIT_OBJECT_0) break;
      if (w == WAIT_TIMEOUT && deadline && Clock::now() < *deadline) continue;
      out.closed = w == WAIT_OBJECT_0 + 1;
      out.timedOut = w == WAIT_TIMEOUT;
      ::CancelIoEx(h, &ov);
      break;
    }
  }
  DWORD n = 0;
  if (::GetOverlappedResult(h, &ov, &n, TRUE)) {
    out.ok = true;
    out.bytes = n;
    out.closed = out.timedOut = false;
  } else {
    out.err = ::GetLastError();
  }
  return out;
}

// One end of a connected pipe. Operations count themselves in busy_ while they
// use the handle; close() raises closeEvent_, which makes a waiting operation
// cancel itself, and the handle is closed (so the peer sees the end of the
// stream) as soon as no operation uses it any more.
class PipeStream : public Stream {
 public:
  static Result<std::unique_ptr<Stream>> make(Handle pipe) {
    auto r = manualEvent();
    if (!r.ok()) return r.error();
    auto w = manualEvent();
    if (!w.ok()) return w.error();
    auto c = manualEvent();
    if (!c.ok()) return c.error();
    return std::unique_ptr<Stream>(
        new PipeStream(std::move(pipe), std::move(*r), std::move(*w), std::move(*c)));
  }

  ~PipeStream() override { close(); }

  Result<size_t> read(char* buf, size_t n) override {
    if (n == 0) return Error("read into an empty buffer");
    if (!enter()) return closedStreamError();
    Leave leave(this);
    std::optional<TimePoint> deadline;
    if (int64_t d = deadline_.load(); d != kNoDeadline) {
      deadline = TimePoint(Duration(d));
      if (Clock::now() >= *deadline) return timeoutError();
    }
    for (;;) {
      OVERLAPPED ov{};
      ov.hEvent = readEvent_.get();
      DWORD want = n > kMaxChunk ? kMaxChunk : static_cast<DWORD>(n);
      BOOL started = ::ReadFile(pipe_.get(), buf, want, nullptr, &ov);
      IoOutcome r = finishIo(pipe_.get(), ov, started, closeEvent_.get(), deadline);
      if (r.ok && r.bytes > 0) return static_cast<size_t>(r.bytes);
      if (r.closed || closed_.load()) return closedStreamError();
      if (r.timedOut) return timeoutError();
      if (r.ok) continue;  // an empty write of the peer
      if (peerGone(r.err)) return Error("read: end of stream", ErrorKind::Eof, r.err);
      return osError("read", static_cast<int>(r.err));
    }
  }

  Result<void> write(std::string_view data) override {
    if (!enter()) return closedStreamError();
    Leave leave(this);
    while (!data.empty()) {
      OVERLAPPED ov{};
      ov.hEvent = writeEvent_.get();
      DWORD want = data.size() > kMaxChunk ? kMaxChunk : static_cast<DWORD>(data.size());
      BOOL started = ::WriteFile(pipe_.get(), data.data(), want, nullptr, &ov);
      IoOutcome r = finishIo(pipe_.get(), ov, started, closeEvent_.get(), std::nullopt);
      if (!r.ok) {
        if (r.closed || closed_.load()) return closedStreamError();
        return osError("write", static_cast<int>(r.err));
      }
      data.remove_prefix(r.bytes);
    }
    return success();
  }

  void setReadDeadline(std::optional<TimePoint> deadline) override {
    deadline_.store(deadline ? deadline->time_since_epoch().count() : kNoDeadline);
  }

  void close() override {
    MutexLock lock(mu_);
    if (closed_.exchange(true)) return;
    ::SetEvent(closeEvent_.get());
    if (busy_ == 0) pipe_.reset();
  }

 private:
  PipeStream(Handle pipe, Handle readEvent, Handle writeEvent, Handle closeEvent)
      : pipe_(std::move(pipe)),
        readEvent_(std::move(readEvent)),
        writeEvent_(std::move(writeEvent)),
        closeEvent_(std::move(closeEvent)) {}

  struct Leave {
    explicit Leave(PipeStream* s) : s(s) {}
    ~Leave() { s->leave(); }
    PipeStream* s;
  };

  bool enter() {
    MutexLock lock(mu_);
    if (closed_.load()) return false;
    ++busy_;
    return true;
  }
  void leave() {
    MutexLock lock(mu_);
    if (--busy_ == 0 && closed_.load()) pipe_.reset();
  }

  Handle pipe_;  // reset under mu_ only when busy_ is 0
  const Handle readEvent_;
  const Handle writeEvent_;
  const Handle closeEvent_;
  Mutex mu_;
  int busy_ GUARDED_BY(mu_) = 0;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> deadline_{kNoDeadline};
};

// A security descriptor made from SDDL, freed with LocalFree.
class SecurityDescriptor {
 public:
  static Result<SecurityDescriptor> fromSddl(const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd,
                                                                nullptr)) {
      return osError("pipe security descriptor", static_cast<int>(::GetLastError()));
    }
    return SecurityDescriptor(sd);
  }
  SecurityDescriptor(SecurityDescriptor&& o) noexcept : sd_(std::exchange(o.sd_, nullptr)) {}
  SecurityDescriptor& operator=(SecurityDescriptor&&) = delete;
  ~SecurityDescriptor() {
    if (sd_ != nullptr) ::LocalFree(sd_);
  }
  PSECURITY_DESCRIPTOR get() const { return sd_; }

 private:
  explicit SecurityDescriptor(PSECURITY_DESCRIPTOR sd) : sd_(sd) {}
  PSECURITY_DESCRIPTOR sd_;
};

// The control pipe's listener. There is always one instance of the pipe
// waiting for a client (pending_), from the first, made with
// FILE_FLAG_FIRST_PIPE_INSTANCE, until close(): the name is never left free
// for another process to take while the listener is open.
class PipeListener : public Listener {
 public:
  PipeListener(std::wstring name, std::string path, SecurityDescriptor sd, Handle first,
               Handle connectEvent, Handle closeEvent)
      : name_(std::move(name)),
        path_(std::move(path)),
        sd_(std::move(sd)),
        pending_(std::move(first)),
        connectEvent_(std::move(connectEvent)),
        closeEvent_(std::move(closeEvent)) {}

  ~PipeListener() override { close(); }

  // Makes an instance of the pipe; the error is the system's code.
  static Result<Handle> createInstance(const std::wstring& name, PSECURITY_DESCRIPTOR sd,
                                       bool first) {
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    if (first) open |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    HANDLE h = ::CreateNamedPipeW(name.c_str(), open, kPipeMode, PIPE_UNLIMITED_INSTANCES,
                                  kOutBufferSize, kInBufferSize, 0, &sa);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD err = ::GetLastError();
      return Error(win::systemMessage(err), win::kindOf(err), err);
    }
    return Handle(h);
  }

  Result<std::unique_ptr<Stream>> accept() override {
    MutexLock one(acceptMu_);
    {
      MutexLock lock(mu_);
      if (closed_) return closedListenerError();
      accepting_ = true;
    }
    auto r = acceptOne();
    MutexLock lock(mu_);
    accepting_ = false;
    if (closed_) pending_.reset();
    return r;
  }

  void close() override {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    ::SetEvent(closeEvent_.get());
    if (!accepting_) pending_.reset();  // else accept() releases it on its way out
  }

 private:
  // Runs with accepting_ set: pending_ belongs to this thread.
  Result<std::unique_ptr<Stream>> acceptOne() REQUIRES(acceptMu_) {
    for (;;) {
      if (::WaitForSingleObject(closeEvent_.get(), 0) == WAIT_OBJECT_0) {
        return closedListenerError();
      }
      if (!pending_) return closedListenerError();  // only after close()
      OVERLAPPED ov{};
      ov.hEvent = connectEvent_.get();
      BOOL started = ::ConnectNamedPipe(pending_.get(), &ov);
      bool connected = false;
      if (!started && ::GetLastError() == ERROR_PIPE_CONNECTED) {
        connected = true;  // the client came before the call
      } else {
        IoOutcome r = finishIo(pending_.get(), ov, started, closeEvent_.get(), std::nullopt);
        if (r.closed) return closedListenerError();
        connected = r.ok;
        if (!connected && r.err != ERROR_NO_DATA) {
          // The instance is in a state of its own: disconnect it and keep it
          // for the next accept, so that the name stays held.
          ::DisconnectNamedPipe(pending_.get());
          if (::WaitForSingleObject(closeEvent_.get(), 0) == WAIT_OBJECT_0) {
            return closedListenerError();
          }
          return osError("accept", static_cast<int>(r.err));
        }
      }
      if (!connected) {
        // A client that connected and left at once: serve the next one.
        ::DisconnectNamedPipe(pending_.get());
        continue;
      }
      // The next client's instance, before this one is handed out. When it
      // cannot be made now, this client is turned away and its instance stays
      // the waiting one: handing it out would leave the name free once the
      // client leaves.
      auto next = createInstance(name_, sd_.get(), false);
      if (!next.ok()) {
        ::DisconnectNamedPipe(pending_.get());
        return Error::wrap(format("create pipe %s", path_), next.error());
      }
      Handle conn = std::exchange(pending_, std::move(*next));
      return PipeStream::make(std::move(conn));
    }
  }

  const std::wstring name_;
  const std::string path_;
  const SecurityDescriptor sd_;
  Handle pending_;  // see acceptOne; else guarded by mu_
  const Handle connectEvent_;
  const Handle closeEvent_;
  Mutex acceptMu_ ACQUIRED_BEFORE(mu_);  // one accept at a time
  Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  bool accepting_ GUARDED_BY(mu_) = false;
};

Result<std::wstring> pipeName(const std::string& path) {
  auto w = win::toWide(path);
  if (!w.ok() || w->empty() || w->find(L'\0') != std::wstring::npos) {
    return errorf("pipe name %q is not usable", path);
  }
  return w;
}

HANDLE openClient(const std::wstring& name) {
  // Identification only: the server may learn who the client is, never act as it.
  return ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                       nullptr);
}

std::string randomHex() {
  uint64_t v = 0;
  try {
    std::random_device rd;
    v = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  } catch (...) {
    v = static_cast<uint64_t>(Clock::now().time_since_epoch().count());
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i, v >>= 4) out.push_back(hex[v & 15]);
  return out;
}

}  // namespace

Result<std::unique_ptr<Listener>> listenLocal(const std::string& path) {
  auto name = pipeName(path);
  if (!name.ok()) return name.error();
  auto sd = SecurityDescriptor::fromSddl(kControlPipeSddl);
  if (!sd.ok()) return sd.error();
  // The first instance: fails when any process already has a pipe of this
  // name, so that clients never end up talking to an impostor.
  auto first = PipeListener::createInstance(*name, sd->get(), true);
  if (!first.ok()) return Error::wrap(format("create pipe %s", path), first.error());
  // Where the flag is not honoured (Wine), an instance that was there before
  // ours still shows in the count: the same refusal as the flag's.
  DWORD instances = 0;
  if (::GetNamedPipeHandleStateW(first->get(), nullptr, &instances, nullptr, nullptr, nullptr, 0) &&
      instances > 1) {
    return Error::wrap(format("create pipe %s", path), win::systemError(ERROR_ACCESS_DENIED));
  }
  auto connectEvent = manualEvent();
  if (!connectEvent.ok()) return connectEvent.error();
  auto closeEvent = manualEvent();
  if (!closeEvent.ok()) return closeEvent.error();
  return std::unique_ptr<Listener>(new PipeListener(std::move(*name), path, std::move(*sd),
                                                    std::move(*first), std::move(*connectEvent),
                                                    std::move(*closeEvent)));
}

namespace {

// The client end of the pipe at path, waiting a little while every instance
// is busy.
Result<Handle> connectClient(const std::string& path) {
  auto name = pipeName(path);
  if (!name.ok()) return name.error();
  const TimePoint until = Clock::now() + kDialBusyWait;
  for (;;) {
    HANDLE h = openClient(*name);
    if (h != INVALID_HANDLE_VALUE) return Handle(h);
    DWORD err = ::GetLastError();
    if (err != ERROR_PIPE_BUSY || Clock::now() >= until) {
      return osError("connect " + path, static_cast<int>(err));
    }
    // Every instance is taken: the server makes the next one at once.
    ::WaitNamedPipeW(name->c_str(), std::max<DWORD>(1, waitMillis(until)));
  }
}

bool isLocalSystem(PSID sid) { return sid != nullptr && ::IsWellKnownSid(sid, WinLocalSystemSid); }

// Whether the process at the server end of the pipe runs as LocalSystem: its
// token's user. Only administrators and the system may read the token of a
// system process; for anyone else the pipe instance's owner stands in, which
// only such a process can have set to LocalSystem.
Result<bool> servedByLocalSystem(HANDLE pipe) {
  ULONG pid = 0;
  if (!::GetNamedPipeServerProcessId(pipe, &pid)) {
    return osError("pipe server", static_cast<int>(::GetLastError()));
  }
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  HANDLE token = nullptr;
  if (process && ::OpenProcessToken(process.get(), TOKEN_QUERY, &token)) {
    Handle owned(token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buf(size);
    if (size == 0 || !::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
      return osError("pipe server token", static_cast<int>(::GetLastError()));
    }
    return isLocalSystem(reinterpret_cast<const TOKEN_USER*>(buf.data())->User.Sid);
  }
  const DWORD err = ::GetLastError();
  if (err != ERROR_ACCESS_DENIED) return osError("pipe server process", static_cast<int>(err));
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = ::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                     nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return osError("pipe owner", static_cast<int>(rc));
  const bool system = isLocalSystem(owner);
  ::LocalFree(sd);
  return system;
}

}  // namespace

Result<std::unique_ptr<Stream>> dialLocal(const std::string& path) {
  auto h = connectClient(path);
  if (!h.ok()) return h.error();
  return PipeStream::make(std::move(*h));
}

Result<std::unique_ptr<Stream>> dialLocalSystemServer(const std::string& path) {
  auto h = connectClient(path);
  if (!h.ok()) return h.error();
  auto system = servedByLocalSystem(h->get());
  if (!system.ok()) return Error::wrap(path, system.error());
  if (!*system) {
    return Error(format("%s is not served by the system account", path),
                 ErrorKind::PermissionDenied);
  }
  return PipeStream::make(std::move(*h));
}

Result<std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>>> streamPair() {
  static std::atomic<uint64_t> counter{0};
  const std::string path =
      format("\\\\.\\pipe\\vantik-pair-%d-%d-%s", ::GetCurrentProcessId(), ++counter, randomHex());
  auto name = pipeName(path);
  if (!name.ok()) return name.error();
  // One instance only: once our client is connected nobody else can be.
  HANDLE s = ::CreateNamedPipeW(
      name->c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      kPipeMode, 1, kInBufferSize, kInBufferSize, 0, nullptr);
  if (s == INVALID_HANDLE_VALUE) {
    return osError("create pipe " + path, static_cast<int>(::GetLastError()));
  }
  Handle server(s);
  Handle client(openClient(*name));
  if (!client) return osError("connect " + path, static_cast<int>(::GetLastError()));
  auto ev = manualEvent();
  if (!ev.ok()) return ev.error();
  OVERLAPPED ov{};
  ov.hEvent = ev->get();
  if (!::ConnectNamedPipe(server.get(), &ov)) {
    DWORD err = ::GetLastError();
    if (err == ERROR_IO_PENDING) {
      DWORD n;
      if (!::GetOverlappedResult(server.get(), &ov, &n, TRUE))
        err = ::GetLastError();
      else
        err = ERROR_PIPE_CONNECTED;
    }
    if (err != ERROR_PIPE_CONNECTED) return osError("connect " + path, static_cast<int>(err));
  }
  auto a = PipeStream::make(std::move(server));
  if (!a.ok()) return a.error();
  auto b = PipeStream::make(std::move(client));
  if (!b.ok()) return b.error();
  return std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>>(std::move(*a), std::move(*b));
}

}  // namespace vantik::platform
