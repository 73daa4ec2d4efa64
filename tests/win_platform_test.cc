// The Windows file-system and process layers against the real system calls:
// link-aware file kinds, append handles, command-line quoting and child
// processes on anonymous pipes.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, whose types it needs.
#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/cmdline.h"
#include "platform/dnscache.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/win/syslib.h"
#include "platform/win/wide.h"
#include "tests/testutil/paths.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace vantik::platform {
namespace {

// ---- the child: this executable started with kChildFlag -------------------
//
// Checked before GoogleTest's main runs: the child prints "inherited" or "not
// inherited" for the handle value and the event name given after the flag,
// then "hidden" when it was asked to hide its window (SW_HIDE in its start-up
// information) and has no console window, else what it found; then its
// further arguments, one per line, writes "to stderr" on standard error,
// copies standard input to standard output until it ends and exits with the
// code of the first further argument; "hang" there: it waits for ever without
// reading.

constexpr const wchar_t* kChildFlag = L"--win-platform-test-child";

void writeAll(HANDLE h, const std::string& s) {
  DWORD done = 0;
  if (!s.empty()) ::WriteFile(h, s.data(), static_cast<DWORD>(s.size()), &done, nullptr);
}

const bool kIsChild = [] {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 4 || std::wstring_view(argv[1]) != kChildFlag) return false;
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  // The value may name a handle of the child's own: is it the parent's event?
  auto probe =
      reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::wcstoull(argv[2], nullptr, 10)));
  HANDLE named = ::OpenEventW(SYNCHRONIZE, FALSE, argv[3]);
  using CompareFn = BOOL(WINAPI*)(HANDLE, HANDLE);
  auto compare = reinterpret_cast<CompareFn>(reinterpret_cast<void (*)()>(
      ::GetProcAddress(::GetModuleHandleW(L"kernelbase.dll"), "CompareObjectHandles")));
  DWORD flags = 0;
  bool inherited = ::GetHandleInformation(probe, &flags) &&
                   (compare == nullptr || (named != nullptr && compare(probe, named)));
  writeAll(out, inherited ? "inherited\n" : "not inherited\n");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  ::GetStartupInfoW(&si);
  const bool hideAsked = (si.dwFlags & STARTF_USESHOWWINDOW) != 0 && si.wShowWindow == SW_HIDE;
  const bool consoleWindow = ::GetConsoleWindow() != nullptr;
  writeAll(out, hideAsked && !consoleWindow
                    ? "hidden\n"
                    : std::string("shown:") + (hideAsked ? "" : " no SW_HIDE") +
                          (consoleWindow ? " console window" : "") + "\n");
  for (int i = 4; i < argc; ++i) writeAll(out, win::fromWide(argv[i]) + "\n");
  writeAll(::GetStdHandle(STD_ERROR_HANDLE), "to stderr");
  if (argc > 4 && std::wstring_view(argv[4]) == L"hang") ::Sleep(INFINITE);
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) {
    writeAll(out, std::string(buf, n));
  }
  ::ExitProcess(argc > 4 ? static_cast<UINT>(std::wcstoul(argv[4], nullptr, 10)) : 0);
}();

std::string readAll(PipeReader& r) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = r.read(buf, sizeof buf);
    if (!n.ok()) break;
    out.append(buf, *n);
  }
  return out;
}

// ---- files ------------------------------------------------------------------

class TempDir {
 public:
  TempDir() : path_(testutil::makeTempDir("vantik-winfs-")) {}
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

std::wstring wide(const std::string& s) { return *win::toWide(s); }

TEST(WinFs, FileKindDoesNotFollowLinks) {
  TempDir dir;
  ASSERT_TRUE(createDirectories(dir / "a\\b\\c").ok());
  ASSERT_TRUE(createDirectories(dir / "a\\b\\c").ok());  // there already
  auto f = openAppend(dir / "file");
  ASSERT_TRUE(f.ok()) << f.error().message();

  struct Case {
    std::string path;
    FileKind want;
  } cases[] = {
      {dir / "a\\b\\c", FileKind::Directory},
      {dir / "file", FileKind::Regular},
      {dir / "missing", FileKind::Missing},
      {dir / "missing\\below", FileKind::Missing},
  };
  for (const auto& c : cases) {
    auto k = fileKind(c.path);
    ASSERT_TRUE(k.ok()) << c.path << ": " << k.error().message();
    EXPECT_EQ(*k, c.want) << c.path;
  }
  EXPECT_FALSE(createDirectories(dir / "file\\sub").ok());

  // Symbolic links to a file, to a directory and to nothing are links.
  const std::vector<std::pair<std::string, std::string>> links = {
      {"toFile", "file"}, {"toDir", "a"}, {"dangling", "nowhere"}};
  for (const auto& [link, target] : links) {
    DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    if (target == "a") flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
    WIN32_FIND_DATAW found;
    HANDLE made = INVALID_HANDLE_VALUE;
    if (::CreateSymbolicLinkW(wide(dir / link).c_str(), wide(dir / target).c_str(), flags)) {
      made = ::FindFirstFileW(wide(dir / link).c_str(), &found);
    }
    // Without the right to make links, or where the call makes nothing (Wine 8).
    if (made == INVALID_HANDLE_VALUE) GTEST_SKIP() << "no symbolic links here";
    ::FindClose(made);
    auto k = fileKind(dir / link);
    ASSERT_TRUE(k.ok()) << k.error().message();
    EXPECT_EQ(*k, FileKind::Link) << link;
  }
}

TEST(WinFs, AppendReadRenameWhileOpen) {
  TempDir dir;
  auto a = openAppend(dir / "log");
  auto b = openAppend(dir / "log");
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_EQ(*(*a)->write("one\r\n"), 5u);
  ASSERT_EQ(*(*b)->write("two\r\n"), 5u);  // at the end, not over "one"
  ASSERT_EQ(*(*a)->write("three\r\n"), 7u);
  EXPECT_EQ(*(*a)->size(), 17);
  EXPECT_EQ(*fileSize(dir / "log"), 17);

  auto r = openRead(dir / "log");
  ASSERT_TRUE(r.ok());
  char buf[8];
  EXPECT_EQ(*(*r)->readAt(5, buf, 5), 5u);
  EXPECT_EQ(std::string(buf, 5), "two\r\n");
  EXPECT_EQ(*(*r)->readAt(15, buf, 8), 2u);  // up to the end
  EXPECT_EQ(*(*r)->readAt(100, buf, 8), 0u);

  // Rotation while the file is open and being read: replace an older generation.
  ASSERT_EQ(*(*openAppend(dir / "log.1"))->write("old"), 3u);
  ASSERT_TRUE(renameReplace(dir / "log", dir / "log.1").ok());
  EXPECT_EQ(*readWholeFile(dir / "log.1"), "one\r\ntwo\r\nthree\r\n");
  EXPECT_EQ(*fileKind(dir / "log"), FileKind::Missing);
  ASSERT_TRUE((*a)->write("four\r\n").ok());  // the renamed file takes it
  EXPECT_EQ(*fileSize(dir / "log.1"), 23);

  auto missing = openRead(dir / "log");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
  EXPECT_EQ(missing.error().message(),
            "open " + (dir / "log") + ": " + win::systemMessage(ERROR_FILE_NOT_FOUND));
}

TEST(WinFs, ExecutablePathAndJoin) {
  auto exe = executablePath();
  ASSERT_TRUE(exe.ok()) << exe.error().message();
  EXPECT_TRUE(exe->ends_with("win_platform_test.exe")) << *exe;
  EXPECT_EQ(*fileKind(*exe), FileKind::Regular);
  EXPECT_EQ(joinPath(executableDir(), "win_platform_test.exe"), *exe);
  EXPECT_EQ(joinPath("C:\\", "x"), "C:\\x");
  EXPECT_EQ(joinPath("C:\\dir", "x"), "C:\\dir\\x");
}

// ---- processes ----------------------------------------------------------------

// Each argument comes back whole from the parser every Windows program uses.
TEST(WinProcess, QuotedArgumentsSplitBackExactly) {
  const std::vector<std::wstring> args = {L"plain",
                                          L"",
                                          L"two words",
                                          L"tab\there",
                                          L"quote\"inside",
                                          L"\"",
                                          L"back\\slash",
                                          L"trailing\\",
                                          L"trailing space\\",
                                          L"\\\\server\\share\\",
                                          L"a\\\"b",
                                          L"a\\\\\"b c",
                                          L"C:\\Program Files\\x.exe",
                                          L"ünïcode",
                                          L"new\nline"};
  std::wstring line = L"prog.exe";
  for (const auto& a : args) line += L" " + platform::quoteArgument(a);
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &argc);
  ASSERT_NE(argv, nullptr);
  ASSERT_EQ(argc, static_cast<int>(args.size()) + 1);
  for (size_t i = 0; i < args.size(); ++i) {
    EXPECT_EQ(std::wstring(argv[i + 1]), args[i]) << i;
  }
  ::LocalFree(argv);
  EXPECT_EQ(platform::quoteArgument(L"plain"), L"plain");
  EXPECT_EQ(platform::quoteArgument(L"a b\\"), L"\"a b\\\\\"");
}

// The child's arguments, standard streams and exit code; only the three
// standard handles reach it, and it has no window.
TEST(WinProcess, ChildRoundTrip) {
  auto exe = executablePath();
  ASSERT_TRUE(exe.ok());
  // An inheritable handle of ours that the child must not get.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  const std::string eventName = "Local\\vantik-test-" + std::to_string(::GetCurrentProcessId());
  win::Handle leak(::CreateEventW(&sa, TRUE, FALSE, wide(eventName).c_str()));
  ASSERT_TRUE(leak);

  auto in = createPipe();
  auto out = createPipe();
  ASSERT_TRUE(in.ok() && out.ok());
  std::string err;
  std::mutex errMu;
  ProcessSpec spec;
  spec.path = *exe;
  spec.args = {win::fromWide(kChildFlag),
               std::to_string(reinterpret_cast<uintptr_t>(leak.get())),
               eventName,
               "7",
               "",
               "two words",
               "q\"uote\\",
               "ünïcode"};
  spec.stdinFrom = in->reader.get();
  spec.stdoutTo = out->writer.get();
  spec.stderrSink = [&](std::string_view chunk) {
    std::lock_guard lock(errMu);
    err.append(chunk);
  };
  auto p = startProcess(spec);
  ASSERT_TRUE(p.ok()) << p.error().message();
  in->reader.reset();
  out->writer.reset();
  EXPECT_GT((*p)->pid(), 0);

  ASSERT_TRUE(in->writer->write("through stdin\n").ok());
  in->writer->close();
  EXPECT_EQ(readAll(*out->reader),
            "not inherited\nhidden\n7\n\ntwo words\nq\"uote\\\nünïcode\nthrough stdin\n");
  auto code = (*p)->wait();
  ASSERT_TRUE(code.ok()) << code.error().message();
  EXPECT_EQ(*code, 7);
  EXPECT_EQ(*(*p)->wait(), 7);  // the same result again
  {
    std::lock_guard lock(errMu);
    EXPECT_EQ(err, "to stderr");  // all of it, before wait returned
  }
  EXPECT_TRUE((*p)->kill().ok());  // nothing to do any more
}

// The same child started plainly (every inheritable handle inherited, no
// window flags): the child's checks tell the difference, so the "not
// inherited" and "hidden" above are startProcess's doing.
TEST(WinProcess, PlainlyStartedChildInheritsAndIsShown) {
  auto exe = executablePath();
  ASSERT_TRUE(exe.ok());
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  const std::string eventName =
      "Local\\vantik-test-plain-" + std::to_string(::GetCurrentProcessId());
  win::Handle event(::CreateEventW(&sa, TRUE, FALSE, wide(eventName).c_str()));
  ASSERT_TRUE(event);
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  ASSERT_TRUE(::CreatePipe(&r, &w, &sa, 0));
  win::Handle outRead(r);
  win::Handle outWrite(w);
  ASSERT_TRUE(::SetHandleInformation(outRead.get(), HANDLE_FLAG_INHERIT, 0));

  std::wstring cmdline = platform::quoteArgument(wide(*exe)) + L" " + kChildFlag + L" " +
                         std::to_wstring(reinterpret_cast<uintptr_t>(event.get())) + L" " +
                         platform::quoteArgument(wide(eventName));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = outWrite.get();
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(::CreateProcessW(wide(*exe).c_str(), cmdline.data(), nullptr, nullptr, TRUE, 0,
                               nullptr, nullptr, &si, &pi))
      << ::GetLastError();
  win::Handle process(pi.hProcess);
  ::CloseHandle(pi.hThread);
  outWrite.reset();

  std::string got;
  char buf[256];
  DWORD n = 0;
  while (::ReadFile(outRead.get(), buf, sizeof buf, &n, nullptr) && n > 0) got.append(buf, n);
  EXPECT_EQ(::WaitForSingleObject(process.get(), 10000), WAIT_OBJECT_0);
  EXPECT_EQ(got.substr(0, got.find('\n')), "inherited") << got;
  EXPECT_NE(got.find("\nshown:"), std::string::npos) << got;
}

TEST(WinProcess, KillAndStartFailure) {
  auto exe = executablePath();
  ASSERT_TRUE(exe.ok());
  ProcessSpec spec;
  spec.path = *exe;
  spec.args = {win::fromWide(kChildFlag), "0", "none", "hang"};
  auto p = startProcess(spec);  // standard streams on the null device
  ASSERT_TRUE(p.ok()) << p.error().message();
  ASSERT_TRUE((*p)->kill().ok());
  auto code = (*p)->wait();
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 1);

  // A process that is never waited for is killed by the destructor.
  p = startProcess(spec);
  ASSERT_TRUE(p.ok());
  p = Error("dropped");

  spec.path = *exe + ".missing.exe";
  auto bad = startProcess(spec);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), spec.path + ": " + win::systemMessage(ERROR_FILE_NOT_FOUND));
}

// close() ends a blocked read or write; a write that stays blocked past its
// deadline times out; a reader that has gone makes writes fail.
TEST(WinProcess, PipeEndsWakeAndTimeOut) {
  auto p = createPipe();
  ASSERT_TRUE(p.ok());
  std::thread reader([&] {
    char c;
    auto r = p->reader->read(&c, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(ErrorKind::Closed)) << r.error().message();
  });
  std::this_thread::sleep_for(50ms);
  p->reader->close();
  reader.join();
  p->reader->close();  // idempotent
  auto gone = p->writer->write("x");
  ASSERT_FALSE(gone.ok());
  EXPECT_FALSE(gone.error().is(ErrorKind::Closed));

  auto q = createPipe();
  ASSERT_TRUE(q.ok());
  const std::string big(1 << 20, 'y');  // more than the pipe holds
  auto start = Clock::now();
  auto t = q->writer->write(big, Clock::now() + 100ms);
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(t.error().is(ErrorKind::Timeout)) << t.error().message();
  EXPECT_GE(Clock::now() - start, 100ms);

  std::thread writer([&] {
    auto w = q->writer->write(big);
    ASSERT_FALSE(w.ok());
    EXPECT_TRUE(w.error().is(ErrorKind::Closed)) << w.error().message();
  });
  std::this_thread::sleep_for(50ms);
  q->writer->close();
  writer.join();

  // The end of the stream once every writer is gone.
  auto e = createPipe();
  ASSERT_TRUE(e.ok());
  ASSERT_TRUE(e->writer->write("last").ok());
  e->writer.reset();
  EXPECT_EQ(readAll(*e->reader), "last");
  char c;
  auto r = e->reader->read(&c, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrorKind::Eof));
}

// ---- system libraries -----------------------------------------------------------

TEST(WinSysLib, OnlyFromTheSystemDirectory) {
  EXPECT_NE(win::loadSystemLibrary(L"dnsapi.dll"), nullptr);
  using Fn = BOOL(WINAPI*)();
  EXPECT_EQ(win::systemFunction<Fn>(L"dnsapi.dll", "NoSuchExport"), nullptr);
  EXPECT_EQ(win::systemFunction<Fn>(L"no-such-library.dll", "DnsFlushResolverCache"), nullptr);
  flushResolverCache();  // with or without the export: never fails

  // A DLL beside the executable: the usual search finds it, this loader does not.
  HMODULE planted =
      ::LoadLibraryExW(L"vantik_planted.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
  ASSERT_NE(planted, nullptr) << ::GetLastError();
  ::FreeLibrary(planted);
  EXPECT_EQ(win::loadSystemLibrary(L"vantik_planted.dll"), nullptr);
  // Only bare names.
  EXPECT_EQ(win::loadSystemLibrary(L"..\\System32\\dnsapi.dll"), nullptr);
  EXPECT_EQ(win::loadSystemLibrary(L"C:\\Windows\\System32\\dnsapi.dll"), nullptr);
  EXPECT_EQ(win::loadSystemLibrary(L""), nullptr);
}

}  // namespace
}  // namespace vantik::platform
