// TUN adapters on Windows: Wintun, through its library wintun.dll.
//
// The library is loaded once, on first use, by its full path: from the
// executable's own folder, else from the system directory, and never through
// the search path (the working directory, PATH), where a planted copy could be
// picked up by a service running as LocalSystem. Its own dependencies come
// from the system directory only. A load that fails is tried again on the next
// use; a loaded library stays for the life of the process.
#include <windows.h>
// After windows.h, whose types it needs.
#include <ifdef.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "base/format.h"
#include "base/threadsafety.h"
#include "platform/deadline.h"
#include "platform/oserror.h"
#include "platform/tun.h"
#include "platform/wakeguard.h"
#include "platform/win/wide.h"

namespace vantik::platform {
namespace {

using win::fromWide;
using win::toWide;

// The functions of wintun.dll that we call, with the parameters its
// documentation gives; the handles are opaque.
struct WintunAdapterTag;
struct WintunSessionTag;
using AdapterHandle = WintunAdapterTag*;
using SessionHandle = WintunSessionTag*;

using CreateAdapterFn = AdapterHandle(WINAPI*)(const wchar_t* name, const wchar_t* tunnelType,
                                               const GUID* requestedGuid);
using OpenAdapterFn = AdapterHandle(WINAPI*)(const wchar_t* name);
using CloseAdapterFn = void(WINAPI*)(AdapterHandle adapter);
using GetAdapterLuidFn = void(WINAPI*)(AdapterHandle adapter, NET_LUID* luid);
using StartSessionFn = SessionHandle(WINAPI*)(AdapterHandle adapter, DWORD capacity);
using EndSessionFn = void(WINAPI*)(SessionHandle session);
using GetReadWaitEventFn = HANDLE(WINAPI*)(SessionHandle session);
using ReceivePacketFn = BYTE*(WINAPI*)(SessionHandle session, DWORD* packetSize);
using ReleaseReceivePacketFn = void(WINAPI*)(SessionHandle session, const BYTE* packet);
using AllocateSendPacketFn = BYTE*(WINAPI*)(SessionHandle session, DWORD packetSize);
using SendPacketFn = void(WINAPI*)(SessionHandle session, const BYTE* packet);

struct Wintun {
  CreateAdapterFn createAdapter = nullptr;
  OpenAdapterFn openAdapter = nullptr;
  CloseAdapterFn closeAdapter = nullptr;
  GetAdapterLuidFn getAdapterLuid = nullptr;
  StartSessionFn startSession = nullptr;
  EndSessionFn endSession = nullptr;
  GetReadWaitEventFn getReadWaitEvent = nullptr;
  ReceivePacketFn receivePacket = nullptr;
  ReleaseReceivePacketFn releaseReceivePacket = nullptr;
  AllocateSendPacketFn allocateSendPacket = nullptr;
  SendPacketFn sendPacket = nullptr;
};

constexpr const wchar_t* kDllName = L"wintun.dll";
// MAX_ADAPTER_NAME: names and tunnel types are shorter, in UTF-16 units.
constexpr size_t kMaxAdapterName = 128;

// The error of a failed system or Wintun call: the system's text and code.
Error lastError(DWORD code) {
  if (code == ERROR_SUCCESS) code = ERROR_GEN_FAILURE;  // failed without saying why
  return win::systemError(code);
}

Error closedError() { return Error("the session has ended", ErrorKind::Closed); }

// A failed ring call: ERROR_NO_MORE_ITEMS (no packet waiting) is of kind
// Empty, ERROR_BUFFER_OVERFLOW (no room to send) of kind Full.
Error ringError(DWORD code) {
  if (code == ERROR_NO_MORE_ITEMS) return Error(win::systemMessage(code), ErrorKind::Empty, code);
  if (code == ERROR_BUFFER_OVERFLOW) return Error(win::systemMessage(code), ErrorKind::Full, code);
  return lastError(code);
}

// The folder of the running executable, without a trailing separator.
std::wstring executableFolder() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return L"";
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    if (buf.size() >= 32768) return L"";
    buf.resize(buf.size() * 2);
  }
  size_t slash = buf.find_last_of(L"\\/");
  return slash == std::wstring::npos ? L"" : buf.substr(0, slash);
}

std::wstring systemFolder() {
  wchar_t dir[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return L"";
  return std::wstring(dir, n);
}

template <class F>
bool bind(HMODULE m, const char* symbol, F& out) {
  FARPROC p = ::GetProcAddress(m, symbol);
  // Through void(*)(void), the type that converts to and from any function type.
  out = reinterpret_cast<F>(reinterpret_cast<void (*)(void)>(p));
  return p != nullptr;
}

// Loads the library from path and looks its functions up.
Result<Wintun> loadFrom(const std::wstring& path) {
  const std::string where = fromWide(path);
  HMODULE m = ::LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (m == nullptr) return osError(format("load %s", where), static_cast<int>(::GetLastError()));
  Wintun w;
  const char* missing = nullptr;
  auto need = [&](const char* symbol, auto& out) {
    if (missing == nullptr && !bind(m, symbol, out)) missing = symbol;
  };
  need("WintunCreateAdapter", w.createAdapter);
  need("WintunOpenAdapter", w.openAdapter);
  need("WintunCloseAdapter", w.closeAdapter);
  need("WintunGetAdapterLUID", w.getAdapterLuid);
  need("WintunStartSession", w.startSession);
  need("WintunEndSession", w.endSession);
  need("WintunGetReadWaitEvent", w.getReadWaitEvent);
  need("WintunReceivePacket", w.receivePacket);
  need("WintunReleaseReceivePacket", w.releaseReceivePacket);
  need("WintunAllocateSendPacket", w.allocateSendPacket);
  need("WintunSendPacket", w.sendPacket);
  if (missing != nullptr) {
    ::FreeLibrary(m);
    return osError(format("load %s: %s", where, missing), ERROR_PROC_NOT_FOUND);
  }
  return w;
}

// Finds and loads wintun.dll: beside the executable, else in the system
// directory. A file that is there but does not load is an error of its own,
// not a reason to look further.
Result<Wintun> loadWintun() {
  const std::wstring folders[] = {executableFolder(), systemFolder()};
  for (const std::wstring& dir : folders) {
    if (dir.empty()) continue;
    std::wstring path = dir + L"\\" + kDllName;
    DWORD attrs = ::GetFileAttributesW(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    return loadFrom(path);
  }
  return Error(format("wintun.dll was not found beside the executable (%s) or in the system "
                      "directory (%s)",
                      fromWide(folders[0]), fromWide(folders[1])),
               ErrorKind::None, ERROR_MOD_NOT_FOUND);
}

Result<const Wintun*> wintun() {
  struct Loaded {
    Mutex mu;
    Wintun api GUARDED_BY(mu);
    bool loaded GUARDED_BY(mu) = false;
  };
  static Loaded once;
  MutexLock lock(once.mu);
  if (!once.loaded) {
    auto w = loadWintun();
    if (!w) return w.error();
    once.api = *w;
    once.loaded = true;
  }
  return &once.api;
}

// A name or tunnel type as the library takes it.
Result<std::wstring> adapterText(std::string_view text) {
  auto w = toWide(text);
  if (!w || w->empty() || w->size() >= kMaxAdapterName || w->find(L'\0') != std::wstring::npos) {
    return win::systemError(ERROR_INVALID_PARAMETER);
  }
  return w;
}

// The event that wakes a wait when its context ends.
struct EventCalls {
  using Native = HANDLE;
  static constexpr HANDLE kNone = nullptr;
  static void signal(HANDLE h) { ::SetEvent(h); }
  static void release(HANDLE h) { ::CloseHandle(h); }
};
using Waker = WakeGuard<EventCalls>;

class Session final : public TunSession {
 public:
  Session(const Wintun* api, SessionHandle s, HANDLE readEvent, HANDLE wake)
      : api_(api), s_(s), readEvent_(readEvent), wake_(std::make_shared<Waker>(wake)) {}
  ~Session() override { end(); }

  NativeWaitHandle readWaitHandle() const override {
    return readEvent_ == nullptr ? -1 : reinterpret_cast<NativeWaitHandle>(readEvent_);
  }

  Result<std::span<const uint8_t>> receivePacket() override {
    if (ended_.load()) return closedError();
    DWORD size = 0;
    BYTE* p = api_->receivePacket(s_, &size);
    if (p == nullptr) return ringError(::GetLastError());
    return std::span<const uint8_t>(p, size);
  }

  void releaseReceivePacket(std::span<const uint8_t> packet) override {
    if (ended_.load()) return;
    api_->releaseReceivePacket(s_, packet.data());
  }

  bool waitReadable(const Context& ctx, Duration limit) override {
    if (ended_.load()) return false;
    uint64_t token = ctx.done().subscribe([w = wake_] { w->wake(); });
    const TimePoint deadline = Clock::now() + std::min(limit, Duration(std::chrono::hours(24)));
    bool readable = false;
    for (;;) {
      const int64_t left = millisUntil(deadline, 24 * 3600 * 1000);
      HANDLE events[2];
      DWORD n = 0;
      if (readEvent_ != nullptr) events[n++] = readEvent_;
      const DWORD wakeIndex = n;
      events[n++] = wake_->native();
      DWORD w = ::WaitForMultipleObjects(n, events, FALSE, static_cast<DWORD>(left));
      if (readEvent_ != nullptr && w == WAIT_OBJECT_0) {
        readable = true;
        break;
      }
      if (w == WAIT_OBJECT_0 + wakeIndex) {
        if (ctx.cancelled()) break;
        continue;  // a stale wake-up from an earlier wait
      }
      if (w == WAIT_FAILED || Clock::now() >= deadline) break;
    }
    ctx.done().unsubscribe(token);
    return readable;
  }

  Result<std::span<uint8_t>> allocateSendPacket(size_t size) override {
    if (size == 0 || size > tunMaxPacketSize) return win::systemError(ERROR_INVALID_PARAMETER);
    if (ended_.load()) return closedError();
    BYTE* p = api_->allocateSendPacket(s_, static_cast<DWORD>(size));
    if (p == nullptr) return ringError(::GetLastError());
    return std::span<uint8_t>(p, size);
  }

  void sendPacket(std::span<uint8_t> packet) override {
    if (ended_.load()) return;
    api_->sendPacket(s_, packet.data());
  }

  void end() override {
    if (ended_.exchange(true)) return;
    api_->endSession(s_);  // the read-wait event belongs to the session and goes with it
    wake_->close();
  }

 private:
  const Wintun* api_;
  SessionHandle s_;
  HANDLE readEvent_;
  std::shared_ptr<Waker> wake_;
  std::atomic<bool> ended_{false};
};

class Adapter final : public TunAdapter {
 public:
  Adapter(const Wintun* api, AdapterHandle h, std::string name)
      : api_(api), h_(h), name_(std::move(name)) {
    NET_LUID l{};
    api_->getAdapterLuid(h_, &l);
    luid_.Value = l.Value;
  }
  ~Adapter() override { close(); }

  const std::string& name() const override { return name_; }
  NetLuid luid() const override { return luid_; }

  Result<std::unique_ptr<TunSession>> startSession(size_t capacity) override {
    if (closed_) return Error("the adapter is closed", ErrorKind::Closed);
    if (capacity < tunMinRingCapacity || capacity > tunMaxRingCapacity ||
        (capacity & (capacity - 1)) != 0) {
      return win::systemError(ERROR_INVALID_PARAMETER);
    }
    HANDLE wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (wake == nullptr) return lastError(::GetLastError());
    SessionHandle s = api_->startSession(h_, static_cast<DWORD>(capacity));
    if (s == nullptr) {
      DWORD err = ::GetLastError();
      ::CloseHandle(wake);
      return lastError(err);
    }
    HANDLE readEvent = api_->getReadWaitEvent(s);
    return std::unique_ptr<TunSession>(std::make_unique<Session>(api_, s, readEvent, wake));
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    api_->closeAdapter(h_);  // deletes an adapter that this handle created
  }

 private:
  const Wintun* api_;
  AdapterHandle h_;
  std::string name_;
  NetLuid luid_;
  bool closed_ = false;
};

}  // namespace

Result<std::unique_ptr<TunAdapter>> createTunAdapter(std::string_view name,
                                                     std::string_view tunnelType,
                                                     const Guid& requestedGuid) {
  auto wname = adapterText(name);
  if (!wname) return wname.error();
  auto wtype = adapterText(tunnelType);
  if (!wtype) return wtype.error();
  auto api = wintun();
  if (!api) return api.error();
  GUID g{};
  g.Data1 = requestedGuid.Data1;
  g.Data2 = requestedGuid.Data2;
  g.Data3 = requestedGuid.Data3;
  std::copy(requestedGuid.Data4.begin(), requestedGuid.Data4.end(), g.Data4);
  // The all-zero GUID asks for none: the library then takes a null pointer
  // and the system picks one.
  const bool none = requestedGuid == Guid{};
  AdapterHandle h = (*api)->createAdapter(wname->c_str(), wtype->c_str(), none ? nullptr : &g);
  if (h == nullptr) return lastError(::GetLastError());
  return std::unique_ptr<TunAdapter>(std::make_unique<Adapter>(*api, h, std::string(name)));
}

Result<std::unique_ptr<TunAdapter>> openTunAdapter(std::string_view name) {
  auto wname = adapterText(name);
  if (!wname) return wname.error();
  auto api = wintun();
  if (!api) return api.error();
  AdapterHandle h = (*api)->openAdapter(wname->c_str());
  if (h == nullptr) {
    DWORD err = ::GetLastError();
    Error e = lastError(err);
    if (err == ERROR_NOT_FOUND || err == ERROR_DEV_NOT_EXIST || err == ERROR_OBJECT_NOT_FOUND) {
      return Error(e.message(), ErrorKind::NotFound, err);
    }
    return e;  // ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND are NotFound already
  }
  return std::unique_ptr<TunAdapter>(std::make_unique<Adapter>(*api, h, std::string(name)));
}

}  // namespace vantik::platform
