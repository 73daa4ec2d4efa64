// The proxied bring-up end to end through the engine executable, driven over
// its control socket the way the desktop application drives it. The test
// build vantik-engine-standin links a stand-in proxy core that creates the
// tunnel adapter and answers the reachability probe without a server; the
// product vantik-engine, whose core refuses to start, must fail the connect
// with the child's message.
//
// Everything runs in network and mount namespaces of the test's own: a tmpfs
// over /run keeps the control socket private, one over /var/lib/vantik (over
// /var/lib where that folder does not exist) the file-backed registry, and a
// veth pair carries the only network (192.168.1.2/24, default route via
// 192.168.1.1). Each engine is installed in a scratch folder beside a provider
// key made for the test, and every connect is signed with it.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "base/json.h"
#include "base/netaddr.h"
#include "engine/adapter.h"
#include "engine/nrpt.h"
#include "engine/routes.h"
#include "platform/netns.h"
#include "platform/pipename.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/stream.h"
#include "test_paths.h"

using namespace std::chrono_literals;

namespace vantik {
namespace {

namespace fs = std::filesystem;

std::string gSkip;  // why these tests cannot run here, empty when they can
fs::path gTmp;      // the test's scratch folder

constexpr const char* kServer = "5.6.7.8";
constexpr const char* kSsKey = "ss://aes-256-gcm:secret@5.6.7.8:8388#Office";
constexpr const char* kVlessKey =
    "vless://0f3c6c1e-7d36-4a6e-9b61-4b0c1c3d9e21@5.6.7.8:443?security=reality&sni=www.example."
    "com&pbk=SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc&sid=6ba85179e30d4fc2&flow=xtls-rprx-"
    "vision#Demo";
constexpr const char* kNoCore =
    "Couldn't start the VPN: this build of the engine has no proxy core.";
constexpr Duration kStopGrace = 3s;

// ---- shell and iproute2 -----------------------------------------------------

std::string run(const std::string& cmd) {
  const fs::path out = gTmp / "cmd.out";
  int status = std::system((cmd + " >" + out.string() + " 2>&1").c_str());
  std::ifstream f(out);
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_EQ(status, 0) << cmd << ": " << ss.str();
  return ss.str();
}

JsonValue ipJson(const std::string& args) {
  auto v = parseJson(run("ip -j " + args));
  return v.ok() ? std::move(*v) : JsonValue::array();
}

std::string str(const JsonValue& o, std::string_view key) {
  const JsonValue* v = o.find(key);
  return v != nullptr && v->isString() ? v->asString() : "";
}

// The kernel name of the interface whose alias is the friendly name.
std::string devByAlias(const std::string& alias) {
  const JsonValue links = ipJson("link show");
  for (const auto& l : links.asArray()) {
    if (str(l, "ifalias") == alias) return str(l, "ifname");
  }
  return "";
}

// The addresses of the device, "address/length"; link-local IPv6 ones only
// when asked for.
std::set<std::string> addrs(const std::string& dev, int family, bool linkLocal = false) {
  std::set<std::string> out;
  const JsonValue links = ipJson(format("-%d addr show dev %s", family, dev));
  for (const auto& l : links.asArray()) {
    const JsonValue* info = l.find("addr_info");
    if (info == nullptr || !info->isArray()) continue;
    for (const auto& a : info->asArray()) {
      if (!linkLocal && str(a, "scope") == "link") continue;
      out.insert(str(a, "local") + "/" + std::to_string(a.find("prefixlen")->asInt()));
    }
  }
  return out;
}

// The routes the engine added on the device (static ones), as prefixes.
std::set<std::string> routes(const std::string& dev, int family) {
  std::set<std::string> out;
  const JsonValue list =
      ipJson(format("-%d route show table main proto static dev %s", family, dev));
  for (const auto& r : list.asArray()) {
    std::string dst = str(r, "dst");
    if (dst.find('/') == std::string::npos) dst += family == 4 ? "/32" : "/128";
    out.insert(dst);
  }
  return out;
}

// ---- the registry as the Linux platform keeps it ----------------------------

bool ruleExists() { return platform::openKey(nrptKey, platform::RegAccess::Read).ok(); }

// The adapter's DNS servers as the engine wrote them, empty when none.
std::string nameServers(const std::string& adapter) {
  auto luid = adapterLUID(Context::background(), adapter);
  if (!luid.ok()) return "<no adapter: " + luid.error().message() + ">";
  auto guid = platform::convertInterfaceLuidToGuid(*luid);
  if (!guid.ok()) return "<no GUID: " + guid.error().message() + ">";
  auto key = platform::openKey(
      "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\" + guid->toString(),
      platform::RegAccess::Read);
  if (!key.ok()) return "";
  auto v = (*key)->value("NameServer");
  return v.ok() ? v->text : "";
}

// ---- processes --------------------------------------------------------------

std::vector<std::string> cmdline(int64_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string a; std::getline(f, a, '\0');) args.push_back(a);
  return args;
}

bool alive(int64_t pid) { return fs::exists("/proc/" + std::to_string(pid)); }

// The running children of parent started with the argument "core".
std::vector<int64_t> coreChildren(int64_t parent) {
  std::vector<int64_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string stat;
    std::getline(f, stat);
    // pid (comm) state ppid ...; comm may hold blanks and parentheses.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    int64_t ppid = 0;
    rest >> state >> ppid;
    const int64_t pid = std::stoll(name);
    const auto args = cmdline(pid);
    if (ppid == parent && state != "Z" && args.size() == 2 && args[1] == "core") {
      out.push_back(pid);
    }
  }
  return out;
}

// ---- the provider's key -----------------------------------------------------

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

class Provider {
 public:
  Provider() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}

  // The key file's text: the public key in standard Base64.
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
  std::unique_ptr<EVP_PKEY, PkeyFree> key_;
};

// ---- an installed engine ----------------------------------------------------

// One engine executable installed in a scratch folder beside the provider's
// key and running in debug mode; requests go over its control socket.
class Engine {
 public:
  Engine(const fs::path& binary, const Provider& provider)
      : dir_(gTmp / fs::path(binary).filename()) {
    fs::create_directories(dir_);
    fs::copy_file(binary, dir_ / "vantik-engine");
    std::ofstream(dir_ / "signing-public-key.txt") << provider.publicKeyFile();
    platform::ProcessSpec spec;
    spec.path = (dir_ / "vantik-engine").string();
    spec.args = {"debug"};
    spec.stderrSink = [this](std::string_view chunk) {
      std::lock_guard lock(mu_);
      stderr_.append(chunk);
    };
    auto p = platform::startProcess(spec);
    if (!p.ok()) {
      startError_ = p.error().message();
      return;
    }
    proc_ = std::move(*p);
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline && !platform::dialLocal(socketPath()).ok()) {
      std::this_thread::sleep_for(20ms);
    }
  }
  ~Engine() {
    if (proc_) {
      (void)proc_->kill();
      (void)proc_->wait();
    }
  }

  const std::string& startError() const { return startError_; }
  int64_t pid() const { return proc_->pid(); }

  // One request line and its reply, on a connection of its own.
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
    auto v = parseJson(line);
    return v.ok() ? std::move(*v) : failure("reply: " + line);
  }
  JsonValue command(const std::string& cmd) {
    JsonValue req = JsonValue::object();
    req.set("cmd", cmd);
    return request(req);
  }

  // The states of "status" from now until the state is no longer
  // "connecting" (or 30 seconds have passed); the last one is the outcome.
  std::vector<std::string> statesUntilSettled(JsonValue* last) {
    std::vector<std::string> seen;
    const auto deadline = Clock::now() + 30s;
    for (;;) {
      *last = command("status");
      const std::string state = str(*last, "state");
      if (seen.empty() || seen.back() != state) seen.push_back(state);
      if (state != "connecting" || Clock::now() > deadline) return seen;
      std::this_thread::sleep_for(10ms);
    }
  }

  std::string log() { return str(command("log"), "log"); }
  std::string diagnostics() {
    std::lock_guard lock(mu_);
    return "engine log:\n" + log() + "\nengine stderr:\n" + stderr_;
  }

 private:
  static std::string socketPath() { return platform::localPipePath("\\\\.\\pipe\\VantikVPN"); }
  static JsonValue failure(const std::string& why) {
    JsonValue v = JsonValue::object();
    v.set("test_error", why);
    return v;
  }

  fs::path dir_;
  std::unique_ptr<platform::Process> proc_;
  std::string startError_;
  std::mutex mu_;
  std::string stderr_;
};

JsonValue connectRequest(const Provider& provider, const std::string& protocol,
                         const std::string& key, const std::string& name) {
  const int64_t expires = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count() +
                          3600;
  JsonValue req = JsonValue::object();
  req.set("cmd", std::string("connect"));
  req.set("protocol", protocol);
  req.set("key", key);
  req.set("name", name);
  req.set("sig", provider.sign(protocol, key, expires));
  req.set("expires", expires);
  return req;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gSkip.empty()) GTEST_SKIP() << gSkip;
  }
  static Provider& provider() {
    static Provider p;
    return p;
  }
};

// A signed connect of either protocol through the test build: "connecting",
// then "connected" with the adapter configured as for a server at 5.6.7.8 on
// a machine whose only network is 192.168.1.0/24, and the policy rule written;
// "disconnect" ends the child through its lifeline and leaves the adapter
// bare and no rule. The second connect takes the other adapter name.
TEST_F(EngineTest, StandinCoreConnectsAndDisconnects) {
  Engine engine(STANDIN_ENGINE, provider());
  ASSERT_EQ(engine.startError(), "");
  ASSERT_EQ(str(engine.command("status"), "state"), "disconnected") << engine.diagnostics();

  std::set<std::string> wantRoutes;
  for (const auto& p : tunnelRoutes(mustParseAddr(kServer))) wantRoutes.insert(p.toString());
  ASSERT_EQ(wantRoutes.size(), 169u);
  ASSERT_TRUE(wantRoutes.contains("5.6.7.9/32"));
  const bool ipv6 = fs::exists("/proc/sys/net/ipv6");

  struct Case {
    const char* protocol;
    const char* key;
    const char* adapter;
    const char* serverPort;
  };
  const Case cases[] = {
      {"shadowsocks", kSsKey, "Vantik VPN", "5.6.7.8:8388"},
      {"vless", kVlessKey, "Vantik VPN 2", "5.6.7.8:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    const JsonValue reply = engine.request(connectRequest(provider(), c.protocol, c.key, "Office"));
    ASSERT_EQ(str(reply, "state"), "connecting") << writeJson(reply);
    EXPECT_EQ(str(reply, "protocol"), c.protocol);
    EXPECT_EQ(str(reply, "name"), "Office");
    EXPECT_EQ(reply.find("since"), nullptr);

    JsonValue status;
    const auto states = engine.statesUntilSettled(&status);
    ASSERT_EQ(str(status, "state"), "connected") << writeJson(status) << "\n"
                                                 << engine.diagnostics();
    const std::vector<std::string> upOnly{"connected"},
        upAfterConnecting{"connecting", "connected"};
    EXPECT_TRUE(states == upOnly || states == upAfterConnecting)
        << ::testing::PrintToString(states);
    ASSERT_NE(status.find("since"), nullptr);
    EXPECT_GT(status.find("since")->asInt(), 0);
    EXPECT_EQ(status.find("error"), nullptr);

    const auto children = coreChildren(engine.pid());
    ASSERT_EQ(children.size(), 1u);
    const int64_t child = children[0];

    const std::string dev = devByAlias(c.adapter);
    ASSERT_FALSE(dev.empty()) << "no adapter " << c.adapter;
    EXPECT_EQ(addrs(dev, 4), std::set<std::string>{"10.111.222.1/24"});
    EXPECT_EQ(routes(dev, 4), wantRoutes);
    if (ipv6) {
      EXPECT_EQ(addrs(dev, 6), std::set<std::string>{"fd76:616e:7469::1/64"});
      EXPECT_EQ(routes(dev, 6), (std::set<std::string>{"::/1", "8000::/1"}));
    }
    EXPECT_EQ(nameServers(c.adapter), "1.1.1.1,8.8.8.8");
    auto rule = platform::openKey(nrptKey, platform::RegAccess::Read);
    ASSERT_TRUE(rule.ok()) << rule.error().message();
    EXPECT_EQ((*rule)->value("GenericDNSServers")->text, "1.1.1.1;8.8.8.8");
    EXPECT_EQ((*rule)->value("Name")->list, std::vector<std::string>{"."});

    const std::string log = engine.log();
    EXPECT_NE(log.find(format("core: standin: adapter %q for the %s server %s", c.adapter,
                              c.protocol, c.serverPort)),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(format("%s: connected", c.protocol)), std::string::npos) << log;

    // The reply waits for the tear-down; the child ends by its lifeline, well
    // before it would be killed.
    const auto start = Clock::now();
    const JsonValue down = engine.command("disconnect");
    const Duration took = Clock::now() - start;
    EXPECT_EQ(str(down, "state"), "disconnected") << writeJson(down);
    EXPECT_EQ(str(down, "protocol"), c.protocol);
    EXPECT_LT(took, kStopGrace);
    EXPECT_FALSE(alive(child)) << "core child " << child << " still there";
    EXPECT_TRUE(coreChildren(engine.pid()).empty());

    EXPECT_EQ(addrs(dev, 4), std::set<std::string>{});
    EXPECT_EQ(routes(dev, 4), std::set<std::string>{});
    if (ipv6) {
      EXPECT_EQ(addrs(dev, 6, true), std::set<std::string>{});
      EXPECT_EQ(routes(dev, 6), std::set<std::string>{});
    }
    EXPECT_EQ(nameServers(c.adapter), "");
    EXPECT_FALSE(ruleExists());
  }
}

// The product's core refuses at its start: the connect fails with the child's
// message, no child is left and no rule written.
TEST_F(EngineTest, ProductCoreRefusalFailsTheConnect) {
  Engine engine(PRODUCT_ENGINE, provider());
  ASSERT_EQ(engine.startError(), "");
  for (const auto* protocol : {"shadowsocks", "vless"}) {
    SCOPED_TRACE(protocol);
    const std::string key = std::string_view(protocol) == "vless" ? kVlessKey : kSsKey;
    const JsonValue reply = engine.request(connectRequest(provider(), protocol, key, "Office"));
    ASSERT_EQ(str(reply, "state"), "connecting") << writeJson(reply);

    JsonValue status;
    (void)engine.statesUntilSettled(&status);
    EXPECT_EQ(str(status, "state"), "failed") << writeJson(status);
    EXPECT_EQ(str(status, "error"), kNoCore) << engine.diagnostics();
    EXPECT_EQ(status.find("since"), nullptr);
    EXPECT_NE(engine.log().find(format("%s: connect failed: %s", protocol, kNoCore)),
              std::string::npos);
    EXPECT_TRUE(coreChildren(engine.pid()).empty());
    EXPECT_FALSE(ruleExists());
  }
}

// The namespaces: network, then mounts, with tmpfs over the engine's socket
// folder and its registry, and a veth pair as the only network.
std::string enterNamespaces() {
  if (auto r = platform::enterPrivateNetworkNamespace(); !r) {
    return "no private network namespace: " + r.error().message();
  }
  if (auto r = platform::enterPrivateMountNamespace(); !r) {
    return "no private mount namespace: " + r.error().message();
  }
  if (!fs::exists("/dev/net/tun")) return "/dev/net/tun is missing";
  if (std::system("ip -V >/dev/null 2>&1") != 0) return "iproute2 is missing";
  // /var/lib/vantik when it exists; otherwise a tmpfs over /var/lib (in this
  // namespace only) holds it, so that nothing is made on the system's disk.
  const std::string lib = fs::exists("/var/lib/vantik") ? "/var/lib/vantik" : "/var/lib";
  const std::string setup = "mount -t tmpfs tmpfs /run && mount -t tmpfs tmpfs " + lib +
                            " && mkdir -p /var/lib/vantik"
                            " && ip link set lo up"
                            " && ip link add uplink0 type veth peer name uplink1"
                            " && ip addr add 192.168.1.2/24 dev uplink0"
                            " && ip link set uplink0 up && ip link set uplink1 up"
                            " && ip route add default via 192.168.1.1 dev uplink0";
  if (std::system((setup + " >/dev/null 2>&1").c_str()) != 0) {
    return "could not set the namespaces up (mount, ip link add veth)";
  }
  return "";
}

}  // namespace
}  // namespace vantik

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread starts, so that every thread and child lives in the
  // namespaces.
  vantik::gSkip = vantik::enterNamespaces();
  vantik::gTmp = vantik::testutil::makeTempDir("vantik-engine-standin-");
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(vantik::gTmp, ec);
  return rc;
}
