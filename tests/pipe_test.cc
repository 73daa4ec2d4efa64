#include "engine/pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "engine/log.h"
#include "engine/manager.h"
#include "tests/testutil/paths.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace vantik {
namespace {

const std::string kInitial = "{\"ok\":true,\"state\":\"disconnected\",\"version\":\"1.0.0\"}\n";
const std::string kUnknown = "{\"error\":\"unknown command\",\"ok\":false}\n";
const std::string kBad = "{\"error\":\"bad request\",\"ok\":false}\n";

class TempDir {
 public:
  TempDir() : path_(testutil::makeTempDir("vantik-pipe-").string()) {}
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// ---- decoding and encoding --------------------------------------------------

TEST(DecodeRequest, Table) {
  request full;
  full.Cmd = "connect";
  full.Protocol = "vless";
  full.Key = "vless://k";
  full.Name = "Server";
  full.DoH = "https://d";
  full.IPs = {"1.1.1.1", ""};
  full.Bypass = {"a.exe"};
  full.Sig = "c2ln";
  full.Expires = 1700000000;
  auto cmd = [](std::string c) {
    request r;
    r.Cmd = std::move(c);
    return r;
  };
  auto expires = [](int64_t e) {
    request r;
    r.Expires = e;
    return r;
  };

  struct Case {
    std::string line;
    bool ok;
    request want;
  } cases[] = {
      {"{\"cmd\":\"status\"}\n", true, cmd("status")},
      {"{\"cmd\":\"status\"}\r\n", true, cmd("status")},
      {"  {\"cmd\" : \"st\\u0061tus\"}  \n", true, cmd("status")},
      {"{\"CMD\":\"status\"}\n", true, cmd("status")},
      {"{\"cmd\":\"Status\"}\n", true, cmd("Status")},  // values keep their case
      {"{\"Cmd\":\"connect\",\"PROTOCOL\":\"vless\",\"kEy\":\"vless://k\",\"NAME\":\"Server\","
       "\"DoH\":\"https://d\",\"IPs\":[\"1.1.1.1\",null],\"BYPASS\":[\"a.exe\"],\"Sig\":\"c2ln\","
       "\"EXPIRES\":1700000000}\n",
       true, full},
      // Missing, null and unknown members.
      {"null\n", true, request{}},
      {"null", true, request{}},
      {"{}\n", true, request{}},
      {"{\"cmd\":null,\"ips\":null,\"bypass\":null,\"expires\":null,\"sig\":null}\n", true,
       request{}},
      {"{\"x\":{\"y\":[1,true,null,{}]},\"cmdx\":5,\"cmd\":\"log\"}\n", true, cmd("log")},
      {"{\"\\u212Aey\":\"not key\"}\n", true, request{}},  // only ASCII letters fold
      // Several keys for one field: the later member wins.
      {"{\"cmd\":\"a\",\"CMD\":\"b\"}\n", true, cmd("b")},
      {"{\"CMD\":\"b\",\"cmd\":\"a\"}\n", true, cmd("a")},
      {"{\"cmd\":\"a\",\"cmd\":\"b\"}\n", true, cmd("b")},
      {"{\"cmd\":\"a\",\"cmd\":null}\n", true, request{}},
      // 64-bit signed expiry.
      {"{\"expires\":9223372036854775807}", true, expires(INT64_MAX)},
      {"{\"expires\":-9223372036854775808}", true, expires(INT64_MIN)},
      {"{\"expires\":9223372036854775808}", false, {}},
      {"{\"expires\":1.5}", false, {}},
      {"{\"expires\":\"1700000000\"}\n", false, {}},
      {"{\"expires\":true}", false, {}},
      // Wrong types anywhere in a known member.
      {"{\"cmd\":5}", false, {}},
      {"{\"cmd\":[\"status\"]}", false, {}},
      {"{\"name\":{}}", false, {}},
      {"{\"ips\":\"1.1.1.1\"}", false, {}},
      {"{\"ips\":[1]}", false, {}},
      {"{\"bypass\":[[\"a\"]]}", false, {}},
      {"{\"cmd\":\"status\",\"sig\":false}", false, {}},
      // A wrong type is refused even where a later member repeats the key.
      {"{\"cmd\":5,\"cmd\":\"status\"}\n", false, {}},
      {"{\"expires\":\"1\",\"expires\":1}\n", false, {}},
      {"{\"ips\":[1],\"IPS\":[\"1.1.1.1\"],\"ips\":null}\n", false, {}},
      // Not one JSON object.
      {"\n", false, {}},
      {"", false, {}},
      {"[]\n", false, {}},
      {"\"status\"\n", false, {}},
      {"5\n", false, {}},
      {"true\n", false, {}},
      {"{\"cmd\":\"status\"} {\"cmd\":\"status\"}\n", false, {}},
      {"{\"cmd\":\"status\"\n", false, {}},
      {"{\"cmd\":\"status\",}\n", false, {}},
      {std::string("{\"cmd\":\"status\"}\0junk {{{\n", 26), false, {}},
      {std::string("{\"cmd\":\"status\"}\0\n", 18), false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = decodeRequest(c.line);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().message());
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), "bad request");
      continue;
    }
    EXPECT_EQ(r->Cmd, c.want.Cmd);
    EXPECT_EQ(r->Protocol, c.want.Protocol);
    EXPECT_EQ(r->Key, c.want.Key);
    EXPECT_EQ(r->Name, c.want.Name);
    EXPECT_EQ(r->DoH, c.want.DoH);
    EXPECT_EQ(r->IPs, c.want.IPs);
    EXPECT_EQ(r->Bypass, c.want.Bypass);
    EXPECT_EQ(r->Sig, c.want.Sig);
    EXPECT_EQ(r->Expires, c.want.Expires);
  }
}

// A full-length line of thousands of members, distinct or all one key, is
// decoded like any other (each member is looked at once).
TEST(DecodeRequest, ManyMembers) {
  for (bool distinct : {true, false}) {
    SCOPED_TRACE(distinct ? "distinct keys" : "one key repeated");
    std::string line = "{";
    for (int i = 0; line.size() < maxRequestLine - 40; ++i) {
      line += "\"" + (distinct ? "x" + std::to_string(i) : std::string("x")) + "\":[],";
    }
    line += "\"cmd\":\"status\"}\n";
    ASSERT_LE(line.size(), maxRequestLine);
    auto r = decodeRequest(line);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Cmd, "status");
  }
}

TEST(EncodeReplies, ExactBytes) {
  Status initial;
  initial.State = "disconnected";

  Status connected;
  connected.State = "connected";
  connected.Protocol = "dns";
  connected.Name = "Home <DNS> & co";
  connected.Since = 1700000000;
  connected.DNSRefused = true;

  Status failed;
  failed.State = "failed";
  failed.Protocol = "vless";
  failed.Error = "Bad \"key\"\n\xff.";

  struct Case {
    std::string got, want;
  } cases[] = {
      {encodeStatus(initial), kInitial},
      {encodeStatus(connected),
       "{\"ok\":true,\"state\":\"connected\",\"protocol\":\"dns\",\"name\":\"Home "
       "\\u003cDNS\\u003e "
       "\\u0026 co\",\"since\":1700000000,\"dns_refused\":true,\"version\":\"1.0.0\"}\n"},
      {encodeStatus(failed),
       "{\"ok\":true,\"state\":\"failed\",\"protocol\":\"vless\",\"error\":\"Bad "
       "\\\"key\\\"\\n\xef\xbf\xbd.\",\"version\":\"1.0.0\"}\n"},
      {encodeError("bad request"), kBad},
      {encodeError("unsupported protocol \"x\""),
       "{\"error\":\"unsupported protocol \\\"x\\\"\",\"ok\":false}\n"},
      {encodeLog(""), "{\"log\":\"\",\"ok\":true}\n"},
      {encodeLog("2024-01-02 03:04:05 engine started\r\n"),
       "{\"log\":\"2024-01-02 03:04:05 engine started\\r\\n\",\"ok\":true}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// ---- serving connections ----------------------------------------------------

// A Manager whose outside steps are fakes. A "dns" connect is accepted; its
// bring-up waits for `release` once it has been cancelled, so a disconnect
// behind it is slow.
struct FakeEngine {
  std::atomic<int> teardowns{0};
  Signal bringUpStarted;
  Signal bringUpCancelled;
  Signal release;
  std::unique_ptr<Manager> manager;

  FakeEngine() {
    ManagerHooks h;
    h.verifySigned = [](std::string_view, std::string_view, int64_t, std::string_view sig,
                        int64_t) -> Result<void> {
      if (sig == "bad") return Error("The request signature is invalid.");
      return success();
    };
    h.nowUnix = [] { return int64_t{1700000000}; };
    h.removeNRPT = [this] { teardowns++; };
    h.startDNS = [this](Manager&, const Context& ctx, const std::string&,
                        const std::vector<std::string>&) -> Result<void> {
      bringUpStarted.raise();
      ctx.done().wait();
      bringUpCancelled.raise();
      release.wait();
      return success();
    };
    manager = std::make_unique<Manager>(std::move(h));
  }
  ~FakeEngine() {
    release.raise();
    manager.reset();
  }
};

// A client end with its own buffered reader.
struct Client {
  explicit Client(std::unique_ptr<platform::Stream> s) : stream(std::move(s)), reader(*stream) {}
  std::unique_ptr<platform::Stream> stream;
  LineReader reader;

  void send(std::string_view data) { ASSERT_TRUE(stream->write(data).ok()); }
  // The next reply, or the error that ended the stream; never waits forever.
  Result<std::string> next(Duration limit = 20s) {
    stream->setReadDeadline(Clock::now() + limit);
    return readLine(reader);
  }
  std::string reply() {
    auto r = next();
    return r.ok() ? *r : "<" + r.error().message() + ">";
  }
  // True when the server closed the connection without sending anything more.
  bool closedByServer() {
    auto r = next();
    return !r.ok() && r.error().is(ErrorKind::Eof);
  }
};

enum class Transport { Pair, UnixSocket };

// Serves one FakeEngine either by handleConn over socket pairs or by servePipe
// on a Unix socket in a temporary directory.
class Served : public ::testing::TestWithParam<Transport> {
 protected:
  void TearDown() override {
    engine_.release.raise();  // so that no task waits on a bring-up
    stop();
  }

  void start(Duration readTimeout = pipeReadTimeout) {
    timeout_ = readTimeout;
    if (GetParam() == Transport::UnixSocket) {
      path_ = testutil::localListenerPath(dir_.path(), "run/ctl.sock");
      auto l = platform::listenLocal(path_);
      ASSERT_TRUE(l.ok()) << l.error().message();
      listener_ = std::move(*l);
      server_ = std::thread([this] { servePipe(*listener_, *engine_.manager, timeout_); });
    }
  }

  Client connect() {
    if (GetParam() == Transport::UnixSocket) {
      auto c = platform::dialLocal(path_);
      if (!c.ok()) {
        ADD_FAILURE() << c.error().message();
        std::abort();
      }
      return Client(std::move(*c));
    }
    auto p = platform::streamPair();
    if (!p.ok()) std::abort();
    auto server = std::move(p->second);
    conns_.emplace_back([this, s = std::move(server)]() mutable {
      handleConn(std::move(s), *engine_.manager, timeout_);
    });
    return Client(std::move(p->first));
  }

  // Waits until every connection task has ended (with servePipe, the open
  // connections are closed first).
  void stop() {
    if (listener_) listener_->close();
    if (server_.joinable()) server_.join();
    for (auto& t : conns_) t.join();
    conns_.clear();
  }

  FakeEngine engine_;
  TempDir dir_;
  std::string path_;
  Duration timeout_ = pipeReadTimeout;
  std::unique_ptr<platform::Listener> listener_;
  std::thread server_;
  std::vector<std::thread> conns_;
};

// A status request padded with an unknown member to exactly n bytes with its LF.
std::string paddedLine(std::string_view cmd, size_t n) {
  std::string head = "{\"cmd\":\"" + std::string(cmd) + "\",\"pad\":\"";
  std::string tail = "\"}\n";
  return head + std::string(n - head.size() - tail.size(), 'p') + tail;
}

TEST_P(Served, EdgeCasesOnOneConnection) {
  start();
  Client c = connect();
  struct Step {
    std::string send;
    std::vector<std::string> want;
  } steps[] = {
      {"{\"cmd\":\"status\"}\n", {kInitial}},
      {"null\n", {kUnknown}},
      {"\n", {kBad}},
      {"{}\n", {kUnknown}},
      {"{\"cmd\":\"\"}\n", {kUnknown}},
      {"{\"CMD\":\"status\"}\n", {kInitial}},
      {"{\"cmd\":\"Status\"}\n", {kUnknown}},
      {"{\"cmd\":\"status\",\"expires\":\"1700000000\"}\n", {kBad}},
      {"not json\r\n", {kBad}},
      // Back to back in one write: two replies, in order.
      {"{\"cmd\":\"nope\"}\r\n{\"cmd\":\"status\"}\n", {kUnknown, kInitial}},
      {paddedLine("status", maxRequestLine), {kInitial}},
      {"{\"cmd\":\"connect\",\"protocol\":\"dns\",\"doh\":\"https://d.example/"
       "q\",\"sig\":\"bad\"}\n",
       {"{\"error\":\"The request signature is invalid.\",\"ok\":false}\n"}},
      {"{\"cmd\":\"connect\",\"protocol\":\"<x>\"}\n",
       {"{\"error\":\"unsupported protocol \\\"\\u003cx\\u003e\\\"\",\"ok\":false}\n"}},
      {"{\"cmd\":\"dns_update\",\"doh\":\"http://d.example/q\"}\n",
       {"{\"error\":\"The DNS server address is invalid.\",\"ok\":false}\n"}},
      {"{\"cmd\":\"dns_update\",\"doh\":\"https://d.example/q\"}\n", {kInitial}},
      {"{\"cmd\":\"disconnect\"}\n", {kInitial}},
      {"{\"cmd\":\"status\"}\n", {kInitial}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.send.substr(0, 80));
    c.send(s.send);
    for (const auto& w : s.want) EXPECT_EQ(c.reply(), w);
  }
  EXPECT_EQ(engine_.teardowns.load(), 1);  // the one disconnect

  // One byte more than a request may have: closed without a reply, not served.
  (void)c.stream->write(paddedLine("disconnect", maxRequestLine + 1));
  EXPECT_TRUE(c.closedByServer());
  stop();
  EXPECT_EQ(engine_.teardowns.load(), 1);
}

TEST_P(Served, FinalLineWithoutLineFeedIsNotServed) {
  start();
  {
    Client c = connect();
    c.send("{\"cmd\":\"disconnect\"}");
    c.stream->close();
  }
  stop();  // every connection task has ended
  EXPECT_EQ(engine_.teardowns.load(), 0);
}

TEST_P(Served, ConnectShowsConnectingAndLogIsServed) {
  TempDir logs;
  logdetail::openLogIn(logs.path());
  start();
  Client c = connect();
  c.send(
      "{\"cmd\":\"connect\",\"protocol\":\"dns\",\"name\":\"Home\",\"doh\":\"https://d.example/q\","
      "\"ips\":[\"192.0.2.1\"],\"sig\":\"good\",\"expires\":1700000100}\n");
  EXPECT_EQ(c.reply(),
            "{\"ok\":true,\"state\":\"connecting\",\"protocol\":\"dns\",\"name\":\"Home\","
            "\"version\":\"1.0.0\"}\n");

  logf("pipe test: <marker> & \"quoted\"");
  c.send("{\"cmd\":\"log\"}\n");
  std::string log = c.reply();
  EXPECT_NE(
      log.find(" pipe test: \\u003cmarker\\u003e \\u0026 \\\"quoted\\\"\\r\\n\",\"ok\":true}\n"),
      std::string::npos)
      << log;
  EXPECT_EQ(log.rfind("{\"log\":\"", 0), 0u) << log;

  engine_.release.raise();
  c.send("{\"cmd\":\"disconnect\"}\n");
  EXPECT_EQ(c.reply(),
            "{\"ok\":true,\"state\":\"disconnected\",\"protocol\":\"dns\",\"name\":\"Home\","
            "\"version\":\"1.0.0\"}\n");
  c.stream->close();
  stop();
  logdetail::closeLog();
}

TEST_P(Served, SlowDisconnectDoesNotHoldUpOtherConnections) {
  start();
  Client a = connect();
  Client b = connect();
  a.send("{\"cmd\":\"connect\",\"protocol\":\"dns\",\"doh\":\"https://d.example/q\"}\n");
  EXPECT_NE(a.reply().find("\"state\":\"connecting\""), std::string::npos);
  ASSERT_TRUE(engine_.bringUpStarted.waitFor(20s));

  // The disconnect cancels the bring-up, then waits for it to return.
  a.send("{\"cmd\":\"disconnect\"}\n");
  ASSERT_TRUE(engine_.bringUpCancelled.waitFor(20s));
  for (int i = 0; i < 3; ++i) {
    b.send("{\"cmd\":\"status\"}\n");
    EXPECT_NE(b.reply().find("\"state\":\"connecting\""), std::string::npos);
  }
  auto early = a.next(50ms);
  ASSERT_FALSE(early.ok()) << *early;
  EXPECT_TRUE(early.error().is(ErrorKind::Timeout));

  engine_.release.raise();
  EXPECT_NE(a.reply().find("\"state\":\"disconnected\""), std::string::npos);
}

TEST_P(Served, ReadDeadlineClosesTheConnection) {
  start(400ms);
  Client idle = connect();
  Client partial = connect();
  partial.send("{\"cmd\":");
  // Each reply starts a new period: requests 250 ms apart outlive one period.
  Client busy = connect();
  for (int i = 0; i < 3; ++i) {
    busy.send("{\"cmd\":\"status\"}\n");
    EXPECT_EQ(busy.reply(), kInitial);
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_TRUE(idle.closedByServer());
  EXPECT_TRUE(partial.closedByServer());
  EXPECT_TRUE(busy.closedByServer());
}

INSTANTIATE_TEST_SUITE_P(, Served, ::testing::Values(Transport::Pair, Transport::UnixSocket),
                         [](const auto& info) {
                           return info.param == Transport::Pair ? "Pair" : "UnixSocket";
                         });

// ---- the listener's task ----------------------------------------------------

// The threads of this process (Linux; on Windows 0, and the checks on it pass).
size_t threadCount() {
#ifdef _WIN32
  return 0;
#endif
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/self/task", ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    ++n;
  }
  return n;
}

TEST(ServePipe, TasksEndWithTheirConnectionsAndStopClosesTheRest) {
  FakeEngine engine;
  TempDir dir;
  std::string path = testutil::localListenerPath(dir.path(), "ctl.sock");
  auto l = platform::listenLocal(path);
  ASSERT_TRUE(l.ok()) << l.error().message();
  std::atomic<bool> returned{false};
  std::thread server([&] {
    servePipe(**l, *engine.manager);
    returned = true;
  });
  size_t base = threadCount();

  for (int i = 0; i < 200; ++i) {
    auto c = platform::dialLocal(path);
    ASSERT_TRUE(c.ok());
    Client client(std::move(*c));
    client.send("{\"cmd\":\"status\"}\n");
    ASSERT_EQ(client.reply(), kInitial);
  }
  // Each task ends with its connection: threads do not pile up.
  for (int i = 0; i < 200 && threadCount() > base + 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_LE(threadCount(), base + 2);

  std::list<Client> open;
  for (int i = 0; i < 4; ++i) {
    auto c = platform::dialLocal(path);
    ASSERT_TRUE(c.ok());
    open.emplace_back(std::move(*c));
    open.back().send("{\"cmd\":\"status\"}\n");
    ASSERT_EQ(open.back().reply(), kInitial);
  }
  open.front().send("{\"cmd\":");  // a request half sent

  (*l)->close();
  server.join();
  EXPECT_TRUE(returned.load());
  for (auto& c : open) EXPECT_TRUE(c.closedByServer());
  EXPECT_FALSE(platform::dialLocal(path).ok());
#ifndef _WIN32
  EXPECT_LE(threadCount(), base - 1);  // the server thread is gone; no task remains
#endif
}

// A listener whose accept fails for another reason than closing: the failure
// is logged and serving goes on; only a closed listener ends servePipe.
class ScriptedListener : public platform::Listener {
 public:
  explicit ScriptedListener(std::unique_ptr<platform::Stream> conn) : conn_(std::move(conn)) {}
  Result<std::unique_ptr<platform::Stream>> accept() override {
    ++calls;
    if (calls <= 2) return Error("accept: the pipe is busy", ErrorKind::None, 231);
    if (conn_) return std::move(conn_);
    done.wait();
    return Error("use of closed listener", ErrorKind::Closed);
  }
  void close() override { done.raise(); }

  int calls = 0;  // only the serving thread
  Signal done;

 private:
  std::unique_ptr<platform::Stream> conn_;
};

TEST(ServePipe, AcceptFailuresOtherThanClosingAreSurvived) {
  FakeEngine engine;
  auto pair = platform::streamPair();
  ASSERT_TRUE(pair.ok());
  ScriptedListener l(std::move(pair->first));
  std::thread server([&] { servePipe(l, *engine.manager); });
  Client client(std::move(pair->second));
  client.send("{\"cmd\":\"status\"}\n");
  EXPECT_EQ(client.reply(), kInitial);
  l.close();
  server.join();
  EXPECT_EQ(l.calls, 4);
}

}  // namespace
}  // namespace vantik
