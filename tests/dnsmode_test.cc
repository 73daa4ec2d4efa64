// DNS-only mode end to end, as a user meets it: the engine executable
// installed in a scratch folder beside a provider key made for the test,
// started with "debug" and driven over its control socket with signed
// requests; dnsdist plays the provider's DoH server (and the bootstrap
// resolver at 1.1.1.1), dig plays the machine's DNS client.
//
// Everything runs in network and mount namespaces that main() makes before
// any thread starts: a tmpfs over /run (the engine's control socket and the
// test's files, the engine's installation among them) and one over the
// registry folder, a CA bundle holding only the test CA in place of the
// system's, a resolv.conf naming 1.1.1.1, and the DoH server at 10.90.0.1 on
// the namespace's loopback. Without root, dnsdist, dig or openssl the tests
// are skipped.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "base/json.h"
#include "engine/nrpt.h"
#include "platform/pipename.h"
#include "platform/registry.h"
#include "platform/stream.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace vantik {
namespace {

std::string g_skip = "not set up";             // empty when the environment is ready
const fs::path g_dir = "/run/vantik-dnsmode";  // on the namespace's own /run

constexpr const char* kDohIP = "10.90.0.1";
const std::string kGoodURL = "https://doh.test/dns-query";
const std::string kPickyURL = "https://doh.test/picky";  // refuses every query but the check
const std::vector<std::string> kAdapterNames = {"Vantik VPN", "Vantik VPN 2"};

const std::string kInvalid = "The DNS server address is invalid.";
const std::string kForged = "This server isn't from Vantik. Refresh the server list and try again.";
const std::string kExpired = "The server list is out of date. Refresh it and try again.";
const std::string kRefused = "The DNS server refused this device. Refresh the list and try again.";
const std::string kSilent = "The DNS server isn't answering. Try another one.";

// ---- small helpers ----

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

bool have(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Output and error output of a shell command.
std::string capture(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

std::string dig(const std::string& server, const std::string& args) {
  return capture("dig @" + server + " +tries=1 +time=3 " + args);
}

std::string str(const JsonValue& o, std::string_view key) {
  const JsonValue* v = o.isObject() ? o.find(key) : nullptr;
  return v != nullptr && v->isString() ? v->asString() : "";
}

bool flag(const JsonValue& o, std::string_view key) {
  const JsonValue* v = o.isObject() ? o.find(key) : nullptr;
  return v != nullptr && v->isBool() && v->asBool();
}

// The pipe's error reply, as written.
std::string errorReply(const std::string& message) {
  JsonValue v = JsonValue::object();
  v.set("error", message);
  v.set("ok", false);
  return writeJson(v);
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A process of the test's that never outlives it; output appended to logFile.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& logFile) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

void killAndWait(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// ---- the provider's signing key ----

class Provider {
 public:
  Provider() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {}

  // The text of signing-public-key.txt.
  std::string publicKeyFile() const {
    std::string pub(32, '\0');
    size_t len = pub.size();
    EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(pub.data()), &len);
    return base64::encode(pub, base64::Alphabet::Standard, true) + "\n";
  }

  std::string sign(std::string_view kind, std::string_view value, int64_t expires) const {
    const std::string msg = format("vantik-sig-v1\n%s\n%s\n%d", kind, value, expires);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::string sig(64, '\0');
    size_t len = sig.size();
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1) {
      return "";
    }
    return base64::encode(sig, base64::Alphabet::Standard, true);
  }

 private:
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key_;
};

const Provider& provider() {
  static const Provider p;
  return p;
}

JsonValue dnsRequest(const std::string& cmd, const std::string& url, const Provider& signer,
                     int64_t expires = unixNow() + 3600) {
  JsonValue req = JsonValue::object();
  req.set("cmd", cmd);
  if (cmd == "connect") req.set("protocol", "dns");
  req.set("doh", url);
  req.set("sig", signer.sign("doh", url, expires));
  req.set("expires", expires);
  return req;
}

// ---- an installed engine ----

struct Counts {
  long threads = 0;
  long fds = 0;
  bool operator==(const Counts&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << c.threads << " threads, " << c.fds << " descriptors";
}

// The engine installed in a folder of its own beside the provider's key and
// running in debug mode.
class Engine {
 public:
  explicit Engine(const std::string& name) : dir_(g_dir / name) {
    fs::create_directories(dir_);
    fs::copy_file(VANTIK_ENGINE, dir_ / "vantik-engine", fs::copy_options::overwrite_existing);
    std::ofstream(dir_ / "signing-public-key.txt") << provider().publicKeyFile();
    pid_ = spawn({(dir_ / "vantik-engine").string(), "debug"}, dir_ / "engine.out");
    for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
      if (platform::dialLocal(socketPath()).ok()) {
        ready_ = true;
        break;
      }
    }
  }
  ~Engine() { killAndWait(pid_); }

  bool ready() const { return ready_; }

  // One request line and its reply, on a connection of its own that is
  // closed at once.
  JsonValue request(const JsonValue& req) {
    auto s = platform::dialLocal(socketPath());
    if (!s.ok()) return failure("dial: " + s.error().message());
    if (auto w = (*s)->write(writeJson(req) + "\n"); !w.ok()) return failure(w.error().message());
    (*s)->setReadDeadline(Clock::now() + 30s);
    std::string line;
    char buf[65536];
    while (line.find('\n') == std::string::npos) {
      auto n = (*s)->read(buf, sizeof buf);
      if (!n.ok()) return failure("read: " + n.error().message());
      line.append(buf, *n);
    }
    (*s)->close();
    auto v = parseJson(line);
    return v.ok() ? std::move(*v) : failure("reply: " + line);
  }
  JsonValue command(const std::string& cmd) {
    JsonValue req = JsonValue::object();
    req.set("cmd", cmd);
    return request(req);
  }

  // "status" until the state is no longer "connecting" (at most 30 s): the
  // states seen in order, and the last reply.
  std::vector<std::string> statesUntilSettled(JsonValue* last) {
    std::vector<std::string> seen;
    for (auto until = Clock::now() + 30s;;) {
      *last = command("status");
      const std::string state = str(*last, "state");
      if (seen.empty() || seen.back() != state) seen.push_back(state);
      if (state != "connecting" || Clock::now() > until) return seen;
      std::this_thread::sleep_for(10ms);
    }
  }

  // The engine log beside the executable.
  std::string log() const { return readFile(dir_ / "logs" / "engine.log"); }
  std::string diagnostics() const {
    return "engine log:\n" + log() + "\nengine output:\n" + readFile(dir_ / "engine.out") +
           "\ndnsdist output:\n" + readFile(g_dir / "dnsdist.log");
  }

  Counts counts() const {
    auto entries = [&](const char* sub) {
      std::error_code ec;
      fs::directory_iterator it(fs::path("/proc") / std::to_string(pid_) / sub, ec);
      return ec ? -1L : static_cast<long>(std::distance(it, fs::directory_iterator{}));
    };
    return Counts{entries("task"), entries("fd")};
  }
  // The counts once they have held still for 300 ms (at most 5 s): the
  // connection task of the last request ends a moment after its reply.
  Counts settledCounts() const {
    Counts c = counts();
    auto stableSince = Clock::now();
    for (auto until = Clock::now() + 5s; Clock::now() < until;) {
      std::this_thread::sleep_for(50ms);
      Counts n = counts();
      if (n != c) {
        c = n;
        stableSince = Clock::now();
      } else if (Clock::now() - stableSince >= 300ms) {
        break;
      }
    }
    return c;
  }
  // The counts as soon as they satisfy ok (or after 10 s).
  template <class Pred>
  Counts countsUntil(Pred ok) const {
    Counts c = counts();
    for (auto until = Clock::now() + 10s; !ok(c) && Clock::now() < until; c = counts()) {
      std::this_thread::sleep_for(50ms);
    }
    return c;
  }
  Counts countsReaching(const Counts& want) const {
    return countsUntil([&](const Counts& c) { return c == want; });
  }

 private:
  static std::string socketPath() { return platform::localPipePath("\\\\.\\pipe\\VantikVPN"); }
  static JsonValue failure(const std::string& why) {
    JsonValue v = JsonValue::object();
    v.set("test_error", why);
    return v;
  }

  fs::path dir_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// ---- what the system shows ----

struct AdapterView {
  std::string dev;                  // kernel name; empty when no adapter bears the name
  std::set<std::string> addrs;      // "address/length", link-local ones left out
  std::set<std::string> linkAddrs;  // every address, link-local ones included
};

// The interface whose friendly name (alias) is name, from `ip -j -d addr`.
AdapterView adapterView(const std::string& name) {
  AdapterView v;
  auto links = parseJson(capture("ip -j -d addr show"));
  if (!links.ok() || !links->isArray()) return v;
  for (const auto& l : links->asArray()) {
    if (str(l, "ifalias") != name) continue;
    v.dev = str(l, "ifname");
    const JsonValue* info = l.find("addr_info");
    if (info == nullptr || !info->isArray()) continue;
    for (const auto& a : info->asArray()) {
      const JsonValue* len = a.find("prefixlen");
      std::string text = str(a, "local") + "/" +
                         std::to_string(len != nullptr && len->isInt() ? len->asInt() : -1);
      v.linkAddrs.insert(text);
      if (str(a, "scope") != "link") v.addrs.insert(text);
    }
  }
  return v;
}

// Routes through dev other than those the kernel derived from its addresses.
std::vector<std::string> addedRoutes(const std::string& dev) {
  std::vector<std::string> out;
  for (const char* family : {"-4", "-6"}) {
    auto list = parseJson(capture(format("ip %s -j route show table all dev %s", family, dev)));
    if (!list.ok() || !list->isArray()) continue;
    for (const auto& r : list->asArray()) {
      const std::string proto = str(r, "protocol");
      if (proto == "kernel") continue;
      out.push_back(str(r, "dst") + " (" + proto + ")");
    }
  }
  return out;
}

std::string ruleServers() {
  auto key = platform::openKey(nrptKey, platform::RegAccess::Read);
  if (!key.ok()) return "<no rule>";
  auto v = (*key)->value("GenericDNSServers");
  return v.ok() ? v->text : "<no GenericDNSServers>";
}

bool ruleExists() { return platform::openKey(nrptKey, platform::RegAccess::Read).ok(); }

// The forwarder's address: the tunnel address with the last byte 53.
std::string dnsAddressOf(const AdapterView& a) {
  for (const auto& p : a.addrs) {
    auto slash = p.find('/');
    auto dot = p.rfind('.', slash);
    if (dot != std::string::npos && p.find(':') == std::string::npos) {
      return p.substr(0, dot) + ".53";
    }
  }
  return "";
}

// A TCP port on the DoH server's address that takes connections and never
// says a word.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, kDohIP, &sa.sin_addr);
    socklen_t l = sizeof sa;
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd_, 16) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &l) == 0;
    port_ = ntohs(sa.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  bool ok() const { return ok_; }
  std::string url() const { return "https://doh.test:" + std::to_string(port_) + "/dns-query"; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  uint16_t port_ = 0;
};

class DnsModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
  }
};

// One round of a user's session: a signed connect shows "connecting", then
// "connected"; dig through the adapter gets the DoH server's answer under its
// own query ID, and a 9,000-byte answer cut to 8,192 bytes with TC; a server
// that refuses the device turns "dns_refused" on with one log line, and a
// "dns_update" to a good URL clears it; "disconnect" leaves the adapter bare,
// the policy rule gone and the forwarder closed. Threads and descriptors of
// the engine return to where they were: after the first round only the
// process's deadline timer thread (started once, at the first time limit) may
// remain; after the second round nothing.
TEST_F(DnsModeTest, ConnectAnswerRefuseUpdateDisconnect) {
  Engine engine("session");
  ASSERT_TRUE(engine.ready()) << engine.diagnostics();
  ASSERT_EQ(str(engine.command("status"), "state"), "disconnected");
  const Counts before = engine.settledCounts();

  // First round: the bootstrap resolver finds doh.test.
  const int64_t t0 = unixNow();
  JsonValue req = dnsRequest("connect", kGoodURL, provider());
  req.set("name", "Family DNS");
  JsonValue reply = engine.request(req);
  EXPECT_EQ(str(reply, "state"), "connecting") << writeJson(reply);
  EXPECT_EQ(str(reply, "protocol"), "dns");
  EXPECT_EQ(str(reply, "name"), "Family DNS");
  EXPECT_EQ(reply.find("since"), nullptr);
  JsonValue status;
  auto states = engine.statesUntilSettled(&status);
  ASSERT_EQ(str(status, "state"), "connected") << writeJson(status) << "\n" << engine.diagnostics();
  EXPECT_LE(states.size(), 2u) << ::testing::PrintToString(states);
  ASSERT_NE(status.find("since"), nullptr);
  EXPECT_GE(status.find("since")->asInt(), t0);
  EXPECT_LE(status.find("since")->asInt(), unixNow());
  EXPECT_EQ(status.find("dns_refused"), nullptr);
  EXPECT_EQ(status.find("error"), nullptr);
  EXPECT_EQ(countOf(engine.log(), "dns: connected"), 1u) << engine.log();

  // The adapter: the tunnel address, no routes of the engine's, no IPv6
  // address of its own; the policy rule names the forwarder's address.
  AdapterView up = adapterView("Vantik VPN");
  ASSERT_FALSE(up.dev.empty()) << capture("ip -d addr");
  ASSERT_EQ(up.addrs.size(), 1u) << ::testing::PrintToString(up.addrs);
  EXPECT_EQ(*up.addrs.begin(), "10.111.222.1/24");
  EXPECT_EQ(addedRoutes(up.dev), std::vector<std::string>{});
  const std::string dnsIP = dnsAddressOf(up);
  ASSERT_EQ(dnsIP, "10.111.222.53");
  EXPECT_EQ(ruleServers(), dnsIP);

  // dig checks the answer's ID against its query; +qid makes it visible.
  std::string a = dig(dnsIP, "+qid=4660 a.test A");
  EXPECT_NE(a.find("status: NOERROR, id: 4660"), std::string::npos) << a;
  EXPECT_NE(a.find("192.0.2.1"), std::string::npos) << a;
  std::string big = dig(dnsIP, "+ignore +bufsize=65000 big.test TXT");
  EXPECT_NE(big.find("flags: qr tc"), std::string::npos) << big;
  EXPECT_NE(big.find("MSG SIZE  rcvd: 8192"), std::string::npos) << big;

  // A server that refuses this device: SERVFAIL to the client, the flag in
  // the status and one log line for any number of refusals.
  reply = engine.request(dnsRequest("dns_update", kPickyURL, provider()));
  EXPECT_EQ(str(reply, "state"), "connected") << writeJson(reply);
  EXPECT_FALSE(flag(reply, "dns_refused"));
  for (int i = 0; i < 2; ++i) {
    std::string r = dig(dnsIP, "+qid=4661 a.test A");
    EXPECT_NE(r.find("status: SERVFAIL, id: 4661"), std::string::npos) << r;
  }
  status = engine.command("status");
  EXPECT_EQ(str(status, "state"), "connected");
  EXPECT_TRUE(flag(status, "dns_refused")) << writeJson(status);
  const std::string refusedLine = "DoH server refused this device's address (HTTP 403)";
  EXPECT_EQ(countOf(engine.log(), refusedLine), 1u) << engine.log();

  // A forged update changes nothing and is not logged.
  JsonValue forged = dnsRequest("dns_update", kGoodURL, Provider());
  reply = engine.request(forged);
  EXPECT_EQ(writeJson(reply), errorReply(kForged));
  EXPECT_TRUE(flag(engine.command("status"), "dns_refused"));
  EXPECT_EQ(countOf(engine.log(), "refused: "), 0u) << engine.log();

  // A signed update to a good URL clears the flag; answers flow again.
  reply = engine.request(dnsRequest("dns_update", kGoodURL, provider()));
  EXPECT_EQ(str(reply, "state"), "connected") << writeJson(reply);
  EXPECT_EQ(reply.find("dns_refused"), nullptr) << writeJson(reply);
  a = dig(dnsIP, "+qid=4662 a.test A");
  EXPECT_NE(a.find("status: NOERROR, id: 4662"), std::string::npos) << a;
  EXPECT_EQ(engine.command("status").find("dns_refused"), nullptr);

  auto disconnect = [&] {
    JsonValue down = engine.command("disconnect");
    EXPECT_EQ(str(down, "state"), "disconnected") << writeJson(down);
    EXPECT_EQ(str(down, "protocol"), "dns");
    for (const auto& name : kAdapterNames) {
      AdapterView v = adapterView(name);
      EXPECT_EQ(v.linkAddrs, std::set<std::string>{}) << name << " on " << v.dev;
    }
    EXPECT_FALSE(ruleExists());
    std::string gone = dig(dnsIP, "+time=1 a.test A");
    EXPECT_EQ(gone.find("status:"), std::string::npos) << gone;
  };
  disconnect();
  const Counts afterFirst = engine.countsUntil(
      [&](const Counts& c) { return c.fds == before.fds && c.threads <= before.threads + 1; });
  EXPECT_EQ(afterFirst.fds, before.fds) << engine.diagnostics();
  EXPECT_GE(afterFirst.threads, before.threads);
  EXPECT_LE(afterFirst.threads, before.threads + 1);

  // Second round: the request names the server's address; nothing of the
  // first round's kind remains afterwards.
  const Counts before2 = engine.settledCounts();
  req = dnsRequest("connect", kGoodURL, provider());
  JsonValue::Array ips;
  ips.push_back("::1");
  ips.push_back(kDohIP);
  req.set("ips", std::move(ips));
  reply = engine.request(req);
  EXPECT_EQ(str(reply, "state"), "connecting") << writeJson(reply);
  EXPECT_EQ(reply.find("name"), nullptr);
  states = engine.statesUntilSettled(&status);
  ASSERT_EQ(str(status, "state"), "connected") << writeJson(status) << "\n" << engine.diagnostics();
  a = dig(dnsIP, "+qid=4663 a.test A");
  EXPECT_NE(a.find("status: NOERROR, id: 4663"), std::string::npos) << a;
  disconnect();
  EXPECT_EQ(engine.countsReaching(before2), before2) << engine.diagnostics();
}

// Each way a DNS-only connect can fail gives the user its message: at once in
// the "connect" reply when the request itself is refused (the state stays as
// it was), or as the "failed" state's error after "connecting". Nothing is
// left behind: no adapter, no rule, and the engine's threads and descriptors
// back where they were.
TEST_F(DnsModeTest, FailuresGiveTheirMessages) {
  SilentServer silent;
  ASSERT_TRUE(silent.ok());
  Engine engine("failures");
  ASSERT_TRUE(engine.ready()) << engine.diagnostics();

  const Provider stranger;
  struct Case {
    const char* name;
    JsonValue request;
    bool atOnce;  // refused in the reply itself
    std::string message;
    std::string logLine;  // written once for this case; empty: none expected
  };
  auto withIPs = [](JsonValue req, std::vector<std::string> list) {
    JsonValue::Array ips;
    for (auto& ip : list) ips.push_back(std::move(ip));
    req.set("ips", std::move(ips));
    return req;
  };
  const Case cases[] = {
      {"http scheme", dnsRequest("connect", "http://doh.test/dns-query", provider()), true,
       kInvalid, ""},
      {"forged signature", dnsRequest("connect", kGoodURL, stranger), true, kForged,
       "dns: refused: " + kForged},
      {"expired signature", dnsRequest("connect", kGoodURL, provider(), unixNow() - 60), true,
       kExpired, "dns: refused: " + kExpired},
      {"unresolvable host", dnsRequest("connect", "https://nowhere.test/dns-query", provider()),
       false, "Couldn't find the DNS server nowhere.test.",
       "dns: connect failed: Couldn't find the DNS server nowhere.test."},
      {"403 at the check", dnsRequest("connect", "https://doh.test/r403", provider()), false,
       kRefused, "dns: connect failed: " + kRefused},
      {"410 at the check",
       withIPs(dnsRequest("connect", "https://doh.test/r410", provider()), {kDohIP}), false,
       kRefused, "dns: connect failed: " + kRefused},
      {"silent server", withIPs(dnsRequest("connect", silent.url(), provider()), {kDohIP}), false,
       kSilent, "DoH check failed: status 0, "},
  };

  // A failed bring-up first, so that what the engine starts once per process
  // (its deadline timer thread) is there before the counts are taken.
  JsonValue warmUp = engine.request(cases[3].request);
  ASSERT_EQ(str(warmUp, "state"), "connecting") << writeJson(warmUp);
  JsonValue status;
  engine.statesUntilSettled(&status);
  ASSERT_EQ(str(status, "state"), "failed") << writeJson(status);
  const Counts before = engine.settledCounts();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string logBefore = engine.log();
    const JsonValue statusBefore = engine.command("status");
    JsonValue reply = engine.request(c.request);
    if (c.atOnce) {
      EXPECT_EQ(writeJson(reply), errorReply(c.message));
      EXPECT_EQ(writeJson(engine.command("status")), writeJson(statusBefore));
    } else {
      EXPECT_EQ(str(reply, "state"), "connecting") << writeJson(reply);
      auto states = engine.statesUntilSettled(&status);
      EXPECT_EQ(str(status, "state"), "failed") << writeJson(status);
      EXPECT_EQ(str(status, "error"), c.message) << engine.diagnostics();
      EXPECT_EQ(str(status, "protocol"), "dns");
      EXPECT_EQ(status.find("since"), nullptr);
      EXPECT_EQ(countOf(engine.log(), "dns: connect failed: " + c.message),
                countOf(logBefore, "dns: connect failed: " + c.message) + 1)
          << engine.log();
    }
    if (!c.logLine.empty()) {
      EXPECT_EQ(countOf(engine.log(), c.logLine), countOf(logBefore, c.logLine) + 1)
          << engine.log();
    }
    // Only a pre-flight that got no HTTP answer is logged as a failed check.
    EXPECT_EQ(countOf(engine.log(), "DoH check failed:") - countOf(logBefore, "DoH check failed:"),
              c.message == kSilent ? 1u : 0u)
        << engine.log();
    for (const auto& name : kAdapterNames) EXPECT_EQ(adapterView(name).dev, "") << name;
    EXPECT_FALSE(ruleExists());
  }

  JsonValue down = engine.command("disconnect");
  EXPECT_EQ(str(down, "state"), "disconnected") << writeJson(down);
  EXPECT_EQ(down.find("error"), nullptr);
  EXPECT_EQ(engine.countsReaching(before), before) << engine.diagnostics();
}

// ---- the environment ----

std::string dnsdistConfig(const fs::path& d) {
  return format(
      "setSecurityPollSuffix('')\n"
      "setACL({'0.0.0.0/0'})\n"
      // The bootstrap resolver's server, and the system resolver's (resolv.conf).
      "setLocal('1.1.1.1:53')\n"
      "addDOHLocal('%s:443', '%s', '%s', {'/dns-query', '/picky', '/r403', '/r410'})\n"
      // Forwarded queries must carry ID 0: a DoH query with any other ID is refused.
      "local ffi = require('ffi')\n"
      "function zeroID(dq)\n"
      "  local h = ffi.cast('const uint8_t*', ffi.C.dnsdist_ffi_dnsquestion_get_header(dq))\n"
      "  if h[0] ~= 0 or h[1] ~= 0 then return DNSAction.Refused end\n"
      "  return DNSAction.None\n"
      "end\n"
      "addAction(HTTPPathRegexRule('^/'), LuaFFIAction(zeroID))\n"
      "addAction(HTTPPathRule('/r403'), HTTPStatusAction(403, 'refused', 'text/plain'))\n"
      "addAction(HTTPPathRule('/r410'), HTTPStatusAction(410, 'gone', 'text/plain'))\n"
      // Answers the engine's check, refuses everything else.
      "addAction(AndRule({HTTPPathRule('/picky'), NotRule(QNameRule('vantikvpn.com.'))}),\n"
      "          HTTPStatusAction(403, 'not this device', 'text/plain'))\n"
      "addAction(QNameRule('doh.test.'), SpoofAction('%s'))\n"
      "addAction(QNameRule('a.test.'), SpoofAction('192.0.2.1'))\n"
      // 12 + 14 (question) + 33 * (12 + 256) + (12 + 118) = 9,000 bytes.
      "local big = {}\n"
      "for i = 1, 33 do big[i] = string.char(255) .. string.rep('x', 255) end\n"
      "big[34] = string.char(117) .. string.rep('y', 117)\n"
      "addAction(QNameRule('big.test.'), SpoofRawAction(big))\n"
      "addAction(AllRule(), RCodeAction(DNSRCode.NXDOMAIN))\n",
      kDohIP, (d / "server.crt").string(), (d / "server.key").string(), kDohIP);
}

bool portOpen(const char* ip, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &sa.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// Makes the namespaces and starts the DoH server; empty when all is ready,
// otherwise why the tests are skipped. Runs before any thread starts.
std::string setUpEnvironment(pid_t* dnsdist) {
  if (::geteuid() != 0) return "needs root (private mount and network namespaces)";
  for (const char* tool : {"dnsdist", "dig", "openssl", "ip"}) {
    if (!have(tool)) return std::string("needs ") + tool + " (scripts/setup.sh installs it)";
  }
  if (!fs::exists("/dev/net/tun")) return "needs /dev/net/tun";
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
    return std::string("unshare: ") + std::strerror(errno);
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("making the mounts private: ") + std::strerror(errno);
  }
  // /var/lib/vantik when it exists; otherwise a tmpfs over /var/lib holds it,
  // so that nothing is made on the system's disk.
  const std::string lib = fs::exists("/var/lib/vantik") ? "/var/lib/vantik" : "/var/lib";
  if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 ||
      ::mount("tmpfs", lib.c_str(), "tmpfs", 0, "mode=0755") != 0) {
    return std::string("mounting tmpfs: ") + std::strerror(errno);
  }
  std::error_code ec;
  fs::create_directories("/var/lib/vantik", ec);
  fs::create_directories(g_dir, ec);
  if (ec) return "cannot make " + g_dir.string();

  const std::string d = g_dir.string();
  const std::string sh =
      "set -e; cd " + d + "; ip link set lo up; ip addr add " + kDohIP +
      "/32 dev lo; ip addr add 1.1.1.1/32 dev lo;"
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key "
      "-out ca.crt -days 2 -subj '/CN=Vantik Test CA';"
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key "
      "-out server.csr -subj /CN=doh.test;"
      "printf 'subjectAltName=DNS:doh.test\\nextendedKeyUsage=serverAuth\\n' > ext.cnf;"
      "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
      "-extfile ext.cnf -out server.crt";
  if (std::system(("(" + sh + ") >" + d + "/setup.log 2>&1").c_str()) != 0) {
    return "setting the namespace up failed: " + readFile(g_dir / "setup.log");
  }
  // The product trusts what the system's store holds: here only the test CA
  // (a tmpfs over the folder works whether or not the system has a bundle).
  if (::mount("tmpfs", "/etc/ssl/certs", "tmpfs", 0, "mode=0755") != 0) {
    return std::string("mounting over /etc/ssl/certs: ") + std::strerror(errno);
  }
  fs::copy_file(g_dir / "ca.crt", "/etc/ssl/certs/ca-certificates.crt", ec);
  if (ec) return "cannot write the test CA bundle: " + ec.message();
  // The system resolver asks 1.1.1.1 as well. resolv.conf may be a link into
  // the old /run; then the file is made where it points.
  std::ofstream(g_dir / "resolv.conf") << "nameserver 1.1.1.1\n";
  char target[PATH_MAX];
  if (::realpath("/etc/resolv.conf", target) != nullptr) {
    if (::mount((g_dir / "resolv.conf").c_str(), target, nullptr, MS_BIND, nullptr) != 0) {
      return std::string("bind-mounting resolv.conf: ") + std::strerror(errno);
    }
  } else {
    fs::path link = fs::read_symlink("/etc/resolv.conf", ec);
    if (!ec && link.is_absolute() && link.string().starts_with("/run/")) {
      fs::create_directories(link.parent_path(), ec);
      std::ofstream(link) << "nameserver 1.1.1.1\n";
    }
  }

  std::ofstream(g_dir / "dnsdist.conf") << dnsdistConfig(g_dir);
  *dnsdist = spawn({"dnsdist", "--supervised", "--disable-syslog", "-C", d + "/dnsdist.conf"},
                   g_dir / "dnsdist.log");
  for (auto until = Clock::now() + 15s; !portOpen(kDohIP, 443);) {
    if (Clock::now() > until) return "dnsdist did not start: " + readFile(g_dir / "dnsdist.log");
    ::usleep(50000);
  }
  return "";
}

}  // namespace
}  // namespace vantik

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  pid_t dnsdist = -1;
  vantik::g_skip = vantik::setUpEnvironment(&dnsdist);
  int rc = RUN_ALL_TESTS();
  vantik::killAndWait(dnsdist);
  return rc;
}
