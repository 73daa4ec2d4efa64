// Child processes on Windows: CreateProcessW with the standard streams on
// anonymous pipes, no window, and only those three handles inherited.
#include "platform/process.h"

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <thread>
#include <utility>

#include "base/threadsafety.h"
#include "platform/childproc.h"
#include "platform/cmdline.h"
#include "platform/deadline.h"
#include "platform/oserror.h"
#include "platform/win/wide.h"

namespace vantik::platform {

namespace {

using win::Handle;

constexpr DWORD kMaxChunk = 1u << 30;
constexpr DWORD kPipeBuffer = 65536;

Error closedError() { return Error("use of closed pipe", ErrorKind::Closed); }
Error writeTimeout() { return Error("write: i/o timeout", ErrorKind::Timeout); }

Error lastError(std::string_view op) { return osError(op, static_cast<int>(::GetLastError())); }

// One end of an anonymous pipe. Anonymous pipes have no overlapped mode, so a
// blocked ReadFile or WriteFile is ended with CancelIoEx: close() cancels the
// operation in progress (again, until it has left, so one that had not quite
// begun is caught too) and then releases the handle; a write's deadline is a
// timer that does the same.
class WinPipeEnd {
 public:
  explicit WinPipeEnd(Handle h) : h_(std::move(h)) {}
  ~WinPipeEnd() { closeEnd(); }

  // The handle, for startProcess to hand a copy to the child.
  HANDLE handle() const { return h_.get(); }

  Result<size_t> read(char* buf, size_t n) {
    if (n == 0) return Error("read into an empty buffer");
    MutexLock op(opMu_);
    for (;;) {
      if (closed_.load()) return closedError();
      DWORD got = 0;
      DWORD want = n > kMaxChunk ? kMaxChunk : static_cast<DWORD>(n);
      if (::ReadFile(h_.get(), buf, want, &got, nullptr)) {
        if (got > 0) return static_cast<size_t>(got);
        continue;  // an empty write of the other end
      }
      DWORD err = ::GetLastError();
      if (closed_.load()) return closedError();
      if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED) {
        return Error("read: end of stream", ErrorKind::Eof, err);
      }
      return osError("read", static_cast<int>(err));
    }
  }

  Result<void> write(std::string_view data, std::optional<TimePoint> deadline) {
    MutexLock op(opMu_);
    if (closed_.load()) return closedError();
    if (deadline && Clock::now() >= *deadline) return writeTimeout();
    Watchdog watchdog(*this, deadline);
    if (!watchdog.ok()) return lastError("write timer");
    while (!data.empty()) {
      if (closed_.load()) return closedError();
      if (timedOut_.load()) return writeTimeout();
      DWORD done = 0;
      DWORD want = data.size() > kMaxChunk ? kMaxChunk : static_cast<DWORD>(data.size());
      BOOL ok = ::WriteFile(h_.get(), data.data(), want, &done, nullptr);
      data.remove_prefix(done);
      if (ok) continue;
      DWORD err = ::GetLastError();
      if (closed_.load()) return closedError();
      if (timedOut_.load()) return writeTimeout();
      // ERROR_NO_DATA: the reading end is closed.
      return osError("write", static_cast<int>(err));
    }
    return success();
  }

  void closeEnd() {
    if (closed_.exchange(true)) return;
    DWORD pause = 1;
    while (!opMu_.tryLock()) {
      ::CancelIoEx(h_.get(), nullptr);
      ::Sleep(pause);
      if (pause < 16) pause *= 2;
    }
    h_.reset();
    opMu_.unlock();
  }

 private:
  // While a write with a deadline runs: a timer that, once the deadline has
  // passed, marks the write as timed out and cancels it, every 10 ms until
  // the write has left.
  class Watchdog {
   public:
    Watchdog(WinPipeEnd& end, std::optional<TimePoint> deadline) : end_(end) {
      end_.timedOut_.store(false);
      if (!deadline) return;
      const auto due = static_cast<DWORD>(millisUntil(*deadline, 0x7fffffff));
      ok_ = ::CreateTimerQueueTimer(&timer_, nullptr, &Watchdog::fire, &end_, due, 10,
                                    WT_EXECUTEINTIMERTHREAD) != 0;
      if (!ok_) timer_ = nullptr;
    }
    ~Watchdog() {
      // Waits for a callback that is running.
      if (timer_ != nullptr) ::DeleteTimerQueueTimer(nullptr, timer_, INVALID_HANDLE_VALUE);
    }
    bool ok() const { return ok_; }

   private:
    static VOID CALLBACK fire(PVOID param, BOOLEAN) {
      auto* end = static_cast<WinPipeEnd*>(param);
      end->timedOut_.store(true);
      ::CancelIoEx(end->h_.get(), nullptr);
    }
    WinPipeEnd& end_;
    HANDLE timer_ = nullptr;
    bool ok_ = true;
  };

  Handle h_;  // released by closeEnd under opMu_
  std::atomic<bool> closed_{false};
  std::atomic<bool> timedOut_{false};
  Mutex opMu_;  // held by the one read or write in progress, and by the close
};

class WinPipeReader : public PipeReader {
 public:
  explicit WinPipeReader(Handle h) : end_(std::move(h)) {}
  Result<size_t> read(char* buf, size_t n) override { return end_.read(buf, n); }
  void close() override { end_.closeEnd(); }
  WinPipeEnd& end() { return end_; }

 private:
  WinPipeEnd end_;
};

class WinPipeWriter : public PipeWriter {
 public:
  explicit WinPipeWriter(Handle h) : end_(std::move(h)) {}
  Result<void> write(std::string_view data, std::optional<TimePoint> deadline) override {
    return end_.write(data, deadline);
  }
  void close() override { end_.closeEnd(); }
  WinPipeEnd& end() { return end_; }

 private:
  WinPipeEnd end_;
};

// A started child. The process handle stays open until the destructor, so its
// exit code can be read and terminate() never reaches another process.
class WinChild : public NativeChild {
 public:
  WinChild(Handle process, DWORD pid) : process_(std::move(process)), pid_(pid) {}

  int64_t pid() const override { return pid_; }

  Result<int> waitForExit() override {
    if (::WaitForSingleObject(process_.get(), INFINITE) != WAIT_OBJECT_0) {
      return lastError("wait");
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_.get(), &code)) return lastError("wait");
    return static_cast<int>(code);
  }

  Result<void> terminate() override {
    if (::WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0) return success();
    if (!::TerminateProcess(process_.get(), 1)) {
      DWORD err = ::GetLastError();
      // It ended by itself meanwhile.
      if (::WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0) return success();
      return osError("kill", static_cast<int>(err));
    }
    return success();
  }

 private:
  const Handle process_;
  const DWORD pid_;
};

// The reading end of the child's standard error.
class HandleReader : public NativeStreamReader {
 public:
  explicit HandleReader(Handle h) : h_(std::move(h)) {}
  size_t readSome(char* buf, size_t n) override {
    for (;;) {
      DWORD got = 0;
      const DWORD want = n > kMaxChunk ? kMaxChunk : static_cast<DWORD>(n);
      if (!::ReadFile(h_.get(), buf, want, &got, nullptr)) return 0;  // every writer gone
      if (got > 0) return got;
    }
  }

 private:
  Handle h_;
};

// An inheritable duplicate of h for the child.
Result<Handle> inheritableCopy(HANDLE h) {
  HANDLE out = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &out, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return lastError("duplicate handle");
  }
  return Handle(out);
}

// The null device, inheritable, for a standard stream the caller does not give.
Result<Handle> nullDevice(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE h = ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError("open NUL");
  return Handle(h);
}

// A PROC_THREAD_ATTRIBUTE_LIST with room for one attribute: the list of the
// handles a child inherits. The list refers to the handle array, which must
// live until the list is deleted: the object keeps both.
class AttributeList {
 public:
  AttributeList() {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buf_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
    if (size == 0 || !::InitializeProcThreadAttributeList(list_, 1, 0, &size)) list_ = nullptr;
  }
  ~AttributeList() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

  // Sets PROC_THREAD_ATTRIBUTE_HANDLE_LIST to these handles.
  bool inheritOnly(HANDLE a, HANDLE b, HANDLE c) {
    inherit_[0] = a;
    inherit_[1] = b;
    inherit_[2] = c;
    return ::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit_,
                                       sizeof inherit_, nullptr, nullptr) != 0;
  }

 private:
  HANDLE inherit_[3] = {};  // a member: it outlives the list, deleted in the destructor
  std::vector<char> buf_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

Result<Pipe> createPipe() {
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  // Not inheritable: a child gets a copy only through startProcess.
  if (!::CreatePipe(&r, &w, nullptr, kPipeBuffer)) return lastError("pipe");
  Pipe p;
  p.reader = std::make_unique<WinPipeReader>(Handle(r));
  p.writer = std::make_unique<WinPipeWriter>(Handle(w));
  return p;
}

Result<size_t> readStandardInput(char* buf, size_t n) {
  HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) {
    return Error("read: end of stream", ErrorKind::Eof);
  }
  DWORD got = 0;
  DWORD want = n > kMaxChunk ? kMaxChunk : static_cast<DWORD>(n);
  if (!::ReadFile(h, buf, want, &got, nullptr)) {
    DWORD err = ::GetLastError();
    if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED || err == ERROR_HANDLE_EOF) {
      return Error("read: end of stream", ErrorKind::Eof, err);
    }
    return osError("read", static_cast<int>(err));
  }
  if (got == 0) return Error("read: end of stream", ErrorKind::Eof);
  return static_cast<size_t>(got);
}

Result<size_t> writeStandardOutput(std::string_view data) {
  HANDLE h = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return osError("write", ERROR_INVALID_HANDLE);
  DWORD done = 0;
  DWORD want = data.size() > kMaxChunk ? kMaxChunk : static_cast<DWORD>(data.size());
  if (!::WriteFile(h, data.data(), want, &done, nullptr)) return lastError("write");
  return static_cast<size_t>(done);
}

Result<std::unique_ptr<Process>> startProcess(const ProcessSpec& spec) {
  auto app = win::toWide(spec.path);
  if (!app.ok() || app->empty() || app->find(L'\0') != std::wstring::npos) {
    return osError(spec.path, ERROR_INVALID_NAME);
  }
  std::wstring cmdline = quoteArgument(*app);
  for (const auto& a : spec.args) {
    auto w = win::toWide(a);
    if (!w.ok() || w->find(L'\0') != std::wstring::npos) {
      return osError(spec.path, ERROR_INVALID_PARAMETER);
    }
    cmdline += L' ';
    cmdline += quoteArgument(*w);
  }

  // The child's three standard streams: inheritable copies, closed here once
  // the child has its own.
  auto in = spec.stdinFrom
                ? inheritableCopy(static_cast<WinPipeReader*>(spec.stdinFrom)->end().handle())
                : nullDevice(GENERIC_READ);
  if (!in.ok()) return in.error();
  auto out = spec.stdoutTo
                 ? inheritableCopy(static_cast<WinPipeWriter*>(spec.stdoutTo)->end().handle())
                 : nullDevice(GENERIC_WRITE);
  if (!out.ok()) return out.error();
  HANDLE errR = nullptr;
  HANDLE errWOwn = nullptr;
  if (!::CreatePipe(&errR, &errWOwn, nullptr, kPipeBuffer)) return lastError("pipe");
  Handle errRead(errR);
  Handle errWriteOwn(errWOwn);
  auto errWrite = inheritableCopy(errWriteOwn.get());
  if (!errWrite.ok()) return errWrite.error();
  errWriteOwn.reset();

  // Only these three handles are inherited, whatever else is inheritable at
  // this moment in this process.
  AttributeList attrs;
  if (attrs.get() == nullptr) return lastError("process attributes");
  if (!attrs.inheritOnly(in->get(), out->get(), errWrite->get())) {
    return lastError("process attributes");
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = in->get();
  si.StartupInfo.hStdOutput = out->get();
  si.StartupInfo.hStdError = errWrite->get();
  si.lpAttributeList = attrs.get();
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(app->c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                        &si.StartupInfo, &pi)) {
    return lastError(spec.path);
  }
  ::CloseHandle(pi.hThread);
  errWrite->reset();  // the child's copy is the only writer now

  return adoptChild(std::make_unique<WinChild>(Handle(pi.hProcess), pi.dwProcessId),
                    std::make_unique<HandleReader>(std::move(errRead)), spec.stderrSink);
}

}  // namespace vantik::platform
