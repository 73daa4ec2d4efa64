#include "engine/corechild.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "engine/coreconfig.h"
#include "engine/keys.h"
#include "engine/log.h"
#include "fake_core.h"
#include "platform/process.h"
#include "tests/testutil/paths.h"
#ifdef _WIN32
#include "platform/win/wide.h"
#endif

namespace vantik {
namespace {

using namespace std::chrono_literals;
using testing::FakeCore;
using testing::ProbeServer;

constexpr const char* kStopped = "The VPN engine stopped while connecting.";
constexpr const char* kTooLong =
    "The VPN server took too long to answer. Try another server or protocol.";
constexpr const char* kNotAnswering =
    "The VPN server isn't answering. Try another server or protocol.";
constexpr const char* kProbeRequest =
    "HEAD / HTTP/1.1\r\nHost: one.one.one.one\r\nConnection: close\r\n\r\n";

#ifdef _WIN32
// Whether the process has ended (or its number names no process any more).
bool processGone(int64_t pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return true;
  bool ended = ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return ended;
}
constexpr int kKilledCode = 1;  // TerminateProcess's exit code
const std::string kNoSuchFile = platform::win::systemMessage(ERROR_FILE_NOT_FOUND);
#else
// Whether the process is gone and reaped (a zombie still has its /proc entry).
bool processGone(int64_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }
constexpr int kKilledCode = 128 + 9;  // SIGKILL
const std::string kNoSuchFile = "No such file or directory";
#endif

// A temporary directory for the engine log and the probe server's socket.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> n{0};
    path_ = std::filesystem::temp_directory_path() /
            ("corechild-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + std::to_string(n++) + "-" +
             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  // A listener path of this directory (on Windows a pipe name of its own).
  std::string listener(const std::string& name) const {
    return testutil::localListenerPath(path_, name);
  }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// The engine log in a temporary directory for each test.
class LogFixture : public ::testing::Test {
 protected:
  void SetUp() override { logdetail::openLogIn(dir_.file("logs")); }
  void TearDown() override { logdetail::closeLog(); }
  std::string log() { return recentLog(1 << 20); }
  TempDir dir_;
};

// ---- Parent side, against scripted child programs ----

class StartCore : public LogFixture {
 protected:
  // Starts the fake child in `mode`; remembers its process id.
  Result<std::shared_ptr<coreChild>> start(const std::string& mode, const Context& ctx,
                                           std::string_view doc = "{\"doc\":1}",
                                           std::vector<std::string> extra = {},
                                           Duration verdictLimit = 20s, Duration grace = 3s) {
    CoreChildOptions o;
    o.executable = FAKE_CORE_CHILD;
    o.arguments = {"core", mode};
    for (auto& a : extra) o.arguments.push_back(a);
    o.verdictLimit = verdictLimit;
    o.stopGrace = grace;
    o.onStarted = [this](int64_t pid) { pid_ = pid; };
    return startCoreProcess(ctx, doc, o);
  }
  int64_t pid_ = 0;
};

TEST_F(StartCore, Verdicts) {
  struct Case {
    const char* mode;
    const char* wantError;  // nullptr: ready
    const char* wantLog;    // a line the log must hold, or nullptr
  } cases[] = {
      {"ready", nullptr, "core: starting\r\n"},
      {"ready-crlf", nullptr, nullptr},
      {"error", "Couldn't create the VPN adapter: multi word message", nullptr},
      {"error-crlf", "bad thing", nullptr},
      {"error-alone", kStopped, "core: ERROR\r\n"},
      {"crash", kStopped, nullptr},
      {"read-exit", kStopped, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    pid_ = 0;
    auto r = start(c.mode, Context::background());
    ASSERT_NE(pid_, 0);
    if (c.wantError == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_FALSE((*r)->done().raised());
      (*r)->stop();
      EXPECT_TRUE((*r)->done().raised());
      auto code = (*r)->cmd().wait();
      ASSERT_TRUE(code.ok());
      EXPECT_EQ(*code, 0);  // ended by itself when its input closed, not killed
      (*r)->stop();         // again: returns at once
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.wantError);
    }
    r = Error("dropped");  // the handle and its threads go
    EXPECT_TRUE(processGone(pid_));
    if (c.wantLog != nullptr) {
      EXPECT_NE(log().find(c.wantLog), std::string::npos) << log();
    }
  }
}

TEST_F(StartCore, DocumentIsOneTrimmedLineAndOtherLinesAreLogged) {
  auto r = start("ready", Context::background(), " \r\n {\"doc\":1} \n\n");
  ASSERT_TRUE(r.ok()) << r.error().message();
  r = Error("dropped");  // stops the child and joins the reader
  EXPECT_TRUE(processGone(pid_));
  std::string l = log();
  EXPECT_NE(l.find(" core: got 10 bytes: {\"doc\":1}\r\n"), std::string::npos) << l;
  EXPECT_NE(l.find(" core: starting\r\n"), std::string::npos);
  // Lines after the verdict, a second READY included, are logged.
  EXPECT_NE(l.find(" core: READY\r\n"), std::string::npos);
  EXPECT_NE(l.find(" core: after ready\r\n"), std::string::npos);
  // Blank lines are not.
  EXPECT_EQ(l.find(" core: \r\n"), std::string::npos);
}

TEST_F(StartCore, StandardErrorIsRelayedBeforeDone) {
  auto r = start("stderr", Context::background());
  ASSERT_TRUE(r.ok()) << r.error().message();
  (*r)->stop();
  // done includes the end of the relaying: the line written at exit is there.
  std::string l = log();
  EXPECT_NE(l.find(" core: warn one\r\n"), std::string::npos) << l;
  EXPECT_NE(l.find(" core: warn two\r\n"), std::string::npos);
  EXPECT_NE(l.find(" core: bye from stderr\r\n"), std::string::npos);
  EXPECT_EQ(l.find(" core: \r\n"), std::string::npos);
}

TEST_F(StartCore, ChildInheritsOnlyItsStandardStreams) {
#ifdef _WIN32
  GTEST_SKIP() << "descriptors of /proc; win_platform_test checks the handles a child inherits";
#endif
  // A descriptor of ours without close-on-exec (fopen without "e").
  std::FILE* f = std::fopen(dir_.file("inherited").c_str(), "w");
  ASSERT_NE(f, nullptr);
  auto r = start("fds", Context::background());
  ASSERT_TRUE(r.ok()) << r.error().message();
  r = Error("dropped");
  std::fclose(f);
  EXPECT_NE(log().find(" core: fds:\r\n"), std::string::npos) << log();
}

TEST_F(StartCore, NoVerdictInTimeKillsTheChild) {
  auto r = start("hang", Context::background(), "{}", {}, 300ms, 200ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kTooLong);
  EXPECT_TRUE(processGone(pid_));
}

TEST_F(StartCore, ReadyChildThatIgnoresItsInputIsKilledAfterTheGrace) {
  auto r = start("ready-ignore-eof", Context::background(), "{}", {}, 20s, 200ms);
  ASSERT_TRUE(r.ok()) << r.error().message();
  (*r)->stop();
  EXPECT_TRUE((*r)->done().raised());
  auto code = (*r)->cmd().wait();
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, kKilledCode);
  r = Error("dropped");
  EXPECT_TRUE(processGone(pid_));
}

TEST_F(StartCore, CancelWhileProbing) {
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto r = start("probing", ctx, "{}", {}, 20s, 200ms);
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrorKind::Cancelled));
  EXPECT_EQ(r.error().message(), ctx.err()->message());
  EXPECT_TRUE(processGone(pid_));
}

TEST_F(StartCore, CancelledBeforeTheStart) {
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  auto r = start("ready", ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrorKind::Cancelled));
  EXPECT_TRUE(processGone(pid_));
}

TEST_F(StartCore, DocumentThatCannotBeWritten) {
  // More than a pipe holds, to a child that exits without reading it.
  std::string big = "{\"pad\":\"" + std::string(1 << 20, 'x') + "\"}";
  auto r = start("exit-unread", Context::background(), big);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "The VPN engine didn't start.");
  EXPECT_TRUE(processGone(pid_));
}

TEST_F(StartCore, ExecutableThatCannotStart) {
  CoreChildOptions o;
  o.executable = dir_.file("no-such-engine");
  bool started = false;
  o.onStarted = [&](int64_t) { started = true; };
  auto r = startCoreProcess(Context::background(), "{}", o);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(started);
  EXPECT_EQ(r.error().message(), "start the VPN engine: " + o.executable + ": " + kNoSuchFile);
  ASSERT_NE(r.error().cause(), nullptr);
}

// The real child (runCoreChild) end to end, on a fake core whose dial reaches
// a local server in place of the VPN server.
TEST_F(StartCore, RealChildEndToEnd) {
  auto key = parseKey("shadowsocks", "ss://aes-256-gcm:secret@198.51.100.9:8388");
  ASSERT_TRUE(key.ok());
  key->Outbound.find("settings")->find("servers")->asArray()[0].set("address", "198.51.100.9");
  auto doc = coreConfig(key->Outbound, "Vantik VPN", {}, "");
  ASSERT_TRUE(doc.ok());

  ProbeServer server(dir_.listener("probe.sock"), {"HTTP/1.1 301 Moved Permanently\r\n\r\n"});
  ASSERT_EQ(server.error(), "");
  auto r = start("real", Context::background(), *doc, {server.path()});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(server.requests(), std::vector<std::string>{kProbeRequest});
  (*r)->stop();
  auto code = (*r)->cmd().wait();
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 0);
  r = Error("dropped");
  EXPECT_TRUE(processGone(pid_));
}

TEST_F(StartCore, RealChildFailures) {
  struct Case {
    const char* mode;
    std::string doc;
    std::string want;
  } cases[] = {
      {"real-multiline", "{}", "The VPN configuration is invalid: first line second line"},
      {"real", "not json", "The VPN configuration is invalid: the document is not valid JSON: "},
      {"real-product", "",
       "The VPN configuration is invalid: outbounds[0].settings.servers[0].password: must not be "
       "empty"},
  };
  // The product core refuses this document when it loads it, before any
  // adapter is made.
  auto key = parseKey("shadowsocks", "ss://aes-128-gcm:@203.0.113.1:8388");
  ASSERT_TRUE(key.ok());
  key->Outbound.find("settings")->find("servers")->asArray()[0].set("address", "203.0.113.1");
  cases[2].doc = *coreConfig(key->Outbound, "Vantik VPN 2", {"C:/a.exe"}, "Ethernet");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto r = start(c.mode, Context::background(), c.doc, {dir_.listener("none.sock")});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
    EXPECT_TRUE(processGone(pid_));
  }
}

TEST(LogWriter, SplitsChunksIntoLines) {
  TempDir dir;
  logdetail::openLogIn(dir.file("logs"));
  logWriter w;
  for (std::string_view chunk : {"one\r\n two \n\n\r\nthree", "\r\n\r\n", "fo",
                                 "ur\n"}) {  // a line in two chunks is two lines
    auto n = w.Write(chunk);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, chunk.size());
  }
  std::string l = recentLog(1 << 20);
  logdetail::closeLog();
  std::vector<std::string> got;
  for (size_t at = 0; (at = l.find(" core: ", at)) != std::string::npos;) {
    size_t end = l.find("\r\n", at);
    got.push_back(l.substr(at + 7, end - at - 7));
    at = end;
  }
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three", "fo", "ur"}));
}

// ---- Child side, in process ----

class ServeChild : public LogFixture {
 protected:
  struct Outcome {
    std::string output;
    int code = -1;  // -1: end was not called
  };
  // Runs the child on `input` (the input then ends) and returns what it wrote.
  Outcome serve(proxycore::Core& core, std::string_view input, Duration attemptLimit = 10s) {
    auto in = platform::createPipe();
    auto out = platform::createPipe();
    EXPECT_TRUE(in.ok() && out.ok());
    Outcome o;
    EXPECT_TRUE(in->writer->write(input).ok());
    in->writer->close();
    ProbeOptions probe;
    probe.attemptLimit = attemptLimit;
    auto r = serveCoreChild(
        *in->reader, *out->writer, core, [&](int code) { o.code = code; }, probe);
    EXPECT_TRUE(r.ok()) << r.error().message();
    out->writer->close();
    char buf[4096];
    for (;;) {
      auto n = out->reader->read(buf, sizeof buf);
      if (!n.ok()) break;
      o.output.append(buf, *n);
    }
    return o;
  }
  std::string validDoc() {
    auto key = parseKey("shadowsocks", "ss://aes-128-gcm:pw@198.51.100.9:8388");
    key->Outbound.find("settings")->find("servers")->asArray()[0].set("address", "198.51.100.9");
    return *coreConfig(key->Outbound, "Vantik VPN", {}, "");
  }
};

TEST_F(ServeChild, CoreFailures) {
  struct Case {
    const char* name;
    std::function<void(FakeCore&)> setup;
    std::string want;
  } cases[] = {
      {"load",
       [](FakeCore& c) {
         c.load = [](std::string_view) -> Result<proxycore::Config> {
           return Error("bad\ndocument\nhere");
         };
       },
       "ERROR The VPN configuration is invalid: bad document here\n"},
      {"create", [](FakeCore& c) { c.createError = Error("Wintun: access\ndenied"); },
       "ERROR Couldn't create the VPN adapter: Wintun: access denied\n"},
      {"start", [](FakeCore& c) { c.startError = Error("port in use"); },
       "ERROR Couldn't start the VPN: port in use\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCore core;
    c.setup(core);
    auto o = serve(core, validDoc() + "\n");
    EXPECT_EQ(o.output, c.want);
    EXPECT_EQ(o.code, 1);
    EXPECT_TRUE(core.dialed.empty());
  }
}

TEST_F(ServeChild, TheLoaderGetsTheLine) {
  FakeCore core;
  core.startError = Error("stop here");
  (void)serve(core, "{\"a\":1}\n{\"b\":2}\n");
  EXPECT_EQ(core.loaded, std::vector<std::string>{"{\"a\":1}"});
}

TEST_F(ServeChild, ProductCoreRefusesABadDocument) {
  // Refused at load, before any adapter is made: the message names the setting.
  auto key = parseKey("shadowsocks", "ss://aes-128-gcm:@198.51.100.9:8388");
  ASSERT_TRUE(key.ok());
  key->Outbound.find("settings")->find("servers")->asArray()[0].set("address", "198.51.100.9");
  auto o = serve(proxycore::productCore(), *coreConfig(key->Outbound, "Vantik VPN", {}, "") + "\n");
  EXPECT_EQ(o.output,
            "ERROR The VPN configuration is invalid: outbounds[0].settings.servers[0].password: "
            "must not be empty\n");
}

TEST_F(ServeChild, Probe) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    std::string want;
    size_t connections;
  } cases[] = {
      {"HTTP alone", {"HTTP"}, "READY\n", 1},
      {"a redirect", {"HTTP/1.1 301 Moved Permanently\r\nLocation: x\r\n\r\n"}, "READY\n", 1},
      {"second attempt", {"SSH-2.0-OpenSSH\r\n", "HTTP/1.1 200 OK\r\n\r\n"}, "READY\n", 2},
      {"unexpected answers",
       {"SSH-2.0-OpenSSH\r\n", "htTP/1.1 200"},
       std::string("ERROR ") + kNotAnswering + "\n",
       2},
      {"too short", {"HTT", "HTT"}, std::string("ERROR ") + kNotAnswering + "\n", 2},
      {"closed without answer", {"", ""}, std::string("ERROR ") + kNotAnswering + "\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCore core;
    ProbeServer server(dir_.listener("probe.sock"), c.answers);
    ASSERT_EQ(server.error(), "");
    core.probePath = server.path();
    auto o = serve(core, validDoc() + "\n");
    EXPECT_EQ(o.output, c.want);
    EXPECT_EQ(o.code, c.want == "READY\n" ? 0 : 1);
    EXPECT_EQ(core.dialed, std::vector<std::string>(c.connections, "1.1.1.1:80"));
    EXPECT_EQ(server.requests(), std::vector<std::string>(c.connections, kProbeRequest));
  }
  EXPECT_NE(log().find(" server check failed: unexpected answer\r\n"), std::string::npos) << log();
}

TEST_F(ServeChild, ProbeAttemptsAreBoundedByTheirLimit) {
  FakeCore core;
  ProbeServer server(dir_.listener("probe.sock"), {"<hang>", "<hang>"});
  core.probePath = server.path();
  auto o = serve(core, validDoc() + "\n", 200ms);
  EXPECT_EQ(o.output, std::string("ERROR ") + kNotAnswering + "\n");
  EXPECT_EQ(core.dialed.size(), 2u);
  EXPECT_NE(log().find(" server check failed: "), std::string::npos);
}

TEST_F(ServeChild, DialFailures) {
  FakeCore core;  // no server: every dial fails
  auto o = serve(core, validDoc() + "\n");
  EXPECT_EQ(o.output, std::string("ERROR ") + kNotAnswering + "\n");
  EXPECT_EQ(core.dialed.size(), 2u);
  EXPECT_NE(log().find(" server check failed: dial tcp 1.1.1.1:80: no route to the server\r\n"),
            std::string::npos)
      << log();
}

TEST_F(ServeChild, InputEndsBeforeTheLineFeed) {
  auto in = platform::createPipe();
  auto out = platform::createPipe();
  ASSERT_TRUE(in.ok() && out.ok());
  ASSERT_TRUE(in->writer->write("{\"a\":1}").ok());
  in->writer->close();
  FakeCore core;
  bool ended = false;
  auto r = serveCoreChild(*in->reader, *out->writer, core, [&](int) { ended = true; });
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrorKind::Eof));
  EXPECT_FALSE(ended);
  EXPECT_TRUE(core.loaded.empty());
}

TEST_F(ServeChild, ReadyChildWaitsForTheEndOfItsInput) {
  FakeCore core;
  ProbeServer server(dir_.listener("probe.sock"), {"HTTP/1.1 200 OK\r\n\r\n"});
  core.probePath = server.path();
  auto in = platform::createPipe();
  auto out = platform::createPipe();
  ASSERT_TRUE(in.ok() && out.ok());
  ASSERT_TRUE(in->writer->write(validDoc() + "\n").ok());
  std::atomic<int> code{-1};
  std::thread child(
      [&] { (void)serveCoreChild(*in->reader, *out->writer, core, [&](int c) { code = c; }); });
  char buf[16];
  auto n = out->reader->read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "READY\n");
  EXPECT_EQ(code.load(), -1);  // still serving
  ASSERT_TRUE(in->writer->write("ignored\n").ok());
  in->writer->close();
  child.join();
  EXPECT_EQ(code.load(), 0);
}

TEST(CheckThroughCore, CancelWhileDialling) {
  FakeCore core;
  core.dialBlocks = true;
  auto inst = core.createInstance(proxycore::Config{});
  ASSERT_TRUE(inst.ok());
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto r = checkThroughCore(ctx, **inst);
  canceller.join();
  ASSERT_FALSE(r.ok());
  // The attempt's own error, unchanged, and no second attempt.
  EXPECT_TRUE(r.error().is(ErrorKind::Cancelled));
  EXPECT_EQ(core.dialed.size(), 1u);
}

}  // namespace
}  // namespace vantik
