// The proxied tunnel's bring-up end to end, inside a network namespace of the
// test's own: Manager::Connect with the real startCore, whose core child is a
// stand-in (standin_core_child) that creates the TUN adapter named in its
// document. The adapter's configuration is read back with iproute2, the DNS
// servers and the policy rule from the registry store. Also resolveIPv4.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "engine/adapter.h"
#include "engine/corechild.h"
#include "engine/coreconfig.h"
#include "engine/log.h"
#include "engine/manager.h"
#include "engine/nrpt.h"
#include "engine/proxied.h"
#include "engine/routes.h"
#include "platform/registry.h"
#include "tests/testutil/iproute.h"
#include "tests/testutil/netns.h"
#include "tests/testutil/paths.h"
#include "tests/testutil/shell.h"

using namespace std::chrono_literals;

namespace vantik {
namespace {

namespace fs = std::filesystem;

std::string gSkip;  // why these tests cannot run here, empty when they can

constexpr const char* kKey = "ss://aes-256-gcm:secret@5.6.7.8:8388#Office";
constexpr const char* kCoreStopped = "The VPN engine stopped. Reconnecting may help.";

using namespace testutil;

fs::path tempDir() {
  static const fs::path dir = makeTempDir("startcore_test.");
  return dir;
}

// The static routes the bring-up adds on dev.
std::set<std::string> staticRoutes(const std::string& dev) {
  return routes(dev, 4, {.proto = "static"});
}

std::vector<std::string> lines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream f(p);
  for (std::string l; std::getline(f, l);) out.push_back(l);
  return out;
}

// A member of the document: the "tun" inbound's adapter name, the "proxy"
// outbound's server address.
std::string docAdapter(const std::string& doc) {
  auto v = parseJson(doc);
  if (!v.ok()) return "";
  for (const auto& in : v->find("inbounds")->asArray()) {
    if (str(in, "tag") == "tun") return str(*in.find("settings"), "name");
  }
  return "";
}
std::string docServer(const std::string& doc) {
  auto v = parseJson(doc);
  if (!v.ok()) return "";
  for (const auto& out : v->find("outbounds")->asArray()) {
    if (str(out, "tag") != "proxy") continue;
    const JsonValue& servers = *out.find("settings")->find("servers");
    return str(servers.asArray().at(0), "address");
  }
  return "";
}

bool ruleExists() { return platform::openKey(nrptKey, platform::RegAccess::Read).ok(); }

class StartCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gSkip.empty()) GTEST_SKIP() << gSkip;
    dir_ = tempDir() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir_);
    platform::setRegistryRoot((dir_ / "registry").string());
    logdetail::openLogIn((dir_ / "logs").string());
  }
  void TearDown() override {
    if (manager_) {
      manager_->Disconnect();
      manager_->joinTasks();
      manager_.reset();
    }
    logdetail::closeLog();
  }

  // A Manager whose startCore is the real one with the stand-in child in the
  // given mode.
  Manager& make(const std::string& mode, StartCoreOptions opts = {}) {
    auto child = std::make_shared<CoreChildOptions>();
    child->executable = STANDIN_CORE_CHILD;
    child->arguments = {"core", mode, record().string(), trigger().string()};
    child->verdictLimit = 15s;
    child->onStarted = [this](int64_t) { ++starts_; };
    opts.child = child;

    ManagerHooks h;
    h.verifySigned = [](std::string_view, std::string_view, int64_t, std::string_view,
                        int64_t) -> Result<void> { return success(); };
    h.startCore = [this, opts](Manager& m, const Context& ctx, serverKey& key,
                               const std::vector<std::string>& matchers) {
      seen_.push_back(m.Status().State);  // only the bring-up task writes it
      return startCore(m, ctx, key, matchers, opts);
    };
    // The Windows form, so that the same entries count on every platform.
    h.bypassMatchers = [](const std::vector<std::string>& b) {
      return bypassMatchersWith(b, isExecutablePath);
    };
    h.removeNRPT = [] { removeNRPT(); };
    h.clearAdapter = [](const std::string& a) { clearAdapter(a); };
    h.adapterExists = [](const std::string& a) { return adapterExists(a); };
    h.defaultInterface = [] { return defaultInterface(); };
    manager_ = std::make_unique<Manager>(std::move(h));
    return *manager_;
  }

  void connect(const std::string& key, std::vector<std::string> bypass = {}) {
    request req;
    req.Cmd = "connect";
    req.Protocol = "shadowsocks";
    req.Key = key;
    req.Name = "Office";
    req.Sig = "signed";
    req.Expires = 4102444800;
    req.Bypass = std::move(bypass);
    auto r = manager_->Connect(req);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }

  // The state once the bring-up has ended.
  vantik::Status settled() {
    EXPECT_TRUE(eventually([&] { return manager_->Status().State != "connecting"; }));
    return manager_->Status();
  }

  fs::path record() const { return dir_ / "record"; }
  fs::path trigger() const { return dir_ / "die"; }

  fs::path dir_;
  std::unique_ptr<Manager> manager_;
  std::vector<std::string> seen_;
  std::atomic<int> starts_{0};
};

TEST_F(StartCoreTest, ConnectConfiguresAdapterAndRuleAndDisconnectRemovesThem) {
  make("ok");
  connect(kKey);
  const auto st = settled();
  ASSERT_EQ(st.State, "connected") << st.Error << "\n" << recentLog(1 << 16);
  EXPECT_EQ(seen_, std::vector<std::string>{"connecting"});
  EXPECT_EQ(starts_.load(), 1);

  const auto docs = lines(record());
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docServer(docs[0]), "5.6.7.8");
  EXPECT_EQ(docAdapter(docs[0]), "Vantik VPN");

  const std::string dev = devByAlias("Vantik VPN");
  ASSERT_FALSE(dev.empty());
  EXPECT_EQ(addrList(dev, 4), std::vector<std::string>{"10.111.222.1/24"});
  if (fs::exists("/proc/sys/net/ipv6/conf/" + dev)) {
    EXPECT_EQ(addrList(dev, 6), std::vector<std::string>{"fd76:616e:7469::1/64"});
  }
  std::set<std::string> want;
  for (const auto& p : tunnelRoutes(mustParseAddr("5.6.7.8"))) want.insert(p.toString());
  ASSERT_EQ(want.size(), 169u);
  EXPECT_EQ(staticRoutes(dev), want);

  auto luid = adapterLUID(Context::background(), "Vantik VPN");
  ASSERT_TRUE(luid.ok());
  const std::string ifKey = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\" +
                            platform::convertInterfaceLuidToGuid(*luid)->toString();
  auto dns = platform::openKey(ifKey, platform::RegAccess::Read);
  ASSERT_TRUE(dns.ok()) << dns.error().message();
  EXPECT_EQ((*dns)->value("NameServer")->text, "1.1.1.1,8.8.8.8");

  auto rule = platform::openKey(nrptKey, platform::RegAccess::Read);
  ASSERT_TRUE(rule.ok()) << rule.error().message();
  EXPECT_EQ((*rule)->value("GenericDNSServers")->text, "1.1.1.1;8.8.8.8");
  EXPECT_EQ((*rule)->value("Name")->list, std::vector<std::string>{"."});
  EXPECT_EQ(recentLog(1 << 16).find("bypass:"), std::string::npos);

  manager_->Disconnect();
  EXPECT_EQ(manager_->Status().State, "disconnected");
  EXPECT_FALSE(adapterExists("Vantik VPN"));
  EXPECT_FALSE(ruleExists());
  EXPECT_EQ(lines(record()).back(), "exit") << "the child ended by its lifeline";
}

TEST_F(StartCoreTest, AdapterErrorsAreRetriedUnderTheOtherNameUntilTheDeadline) {
  StartCoreOptions opts;
  opts.retryWindow = 700ms;
  opts.retryPause = 100ms;
  make("busy", opts);
  connect(kKey);
  const auto st = settled();
  EXPECT_EQ(st.State, "failed");
  EXPECT_EQ(st.Error, "Couldn't create the VPN adapter: busy");

  const auto docs = lines(record());
  ASSERT_GE(docs.size(), 3u);
  EXPECT_EQ(starts_.load(), static_cast<int>(docs.size()));
  const std::string log = recentLog(1 << 16);
  for (size_t i = 0; i < docs.size(); ++i) {
    const std::string name = i % 2 == 0 ? "Vantik VPN" : "Vantik VPN 2";
    EXPECT_EQ(docAdapter(docs[i]), name) << i;
    EXPECT_EQ(docServer(docs[i]), "5.6.7.8") << i;
    const std::string line =
        format("adapter %q not ready (try %d): Couldn't create the VPN adapter: busy", name, i + 1);
    // Every attempt but the last is logged as not ready.
    EXPECT_EQ(log.find(line) != std::string::npos, i + 1 < docs.size()) << line << "\n" << log;
  }
  EXPECT_FALSE(ruleExists());
}

TEST_F(StartCoreTest, OtherStartErrorsAreNotRetried) {
  make("probe");
  connect(kKey);
  const auto st = settled();
  EXPECT_EQ(st.State, "failed");
  EXPECT_EQ(st.Error, "The VPN server isn't answering.");
  EXPECT_EQ(lines(record()).size(), 1u);
  EXPECT_EQ(recentLog(1 << 16).find("not ready"), std::string::npos);
}

TEST_F(StartCoreTest, ChildEndingAfterConnectFailsTheConnection) {
  make("die");
  // No default route in the namespace: the bypass list changes nothing.
  connect(kKey, {"C:\\Games\\game.exe"});
  ASSERT_EQ(settled().State, "connected") << manager_->Status().Error;
  EXPECT_NE(recentLog(1 << 16).find("bypass: no internet adapter found; all apps use the VPN"),
            std::string::npos);
  EXPECT_TRUE(ruleExists());

  std::ofstream(trigger()) << "now";
  ASSERT_TRUE(eventually([&] { return manager_->Status().State == "failed"; }))
      << testing::PrintToString(lines(record()).size()) << " " << lines(record()).back() << "\n"
      << recentLog(1 << 16);
  EXPECT_EQ(manager_->Status().Error, kCoreStopped);
  EXPECT_EQ(lines(record()).back(), "died");
  EXPECT_TRUE(eventually([] { return !ruleExists(); }));
}

TEST_F(StartCoreTest, IPv6ServerIsRefusedBeforeAnyChild) {
  make("ok");
  connect("ss://aes-256-gcm:secret@[2001:db8::1]:8388#Office");
  const auto st = settled();
  EXPECT_EQ(st.State, "failed");
  EXPECT_EQ(st.Error, "IPv6 server addresses aren't supported yet.");
  EXPECT_EQ(starts_.load(), 0);
}

TEST(ResolveIPv4, Table) {
  if (!gSkip.empty()) GTEST_SKIP() << gSkip;  // lookups stay inside the namespace
  struct Case {
    const char* host;
    const char* want;  // the address, or the error
    bool ok;
  };
  const Case cases[] = {
      {"203.0.113.7", "203.0.113.7", true},
      {"::ffff:203.0.113.7", "203.0.113.7", true},
      {"2001:db8::1", "IPv6 server addresses aren't supported yet.", false},
      {"::1", "IPv6 server addresses aren't supported yet.", false},
      {"fe80::1%eth0", "IPv6 server addresses aren't supported yet.", false},
      {"::ffff:203.0.113.7%eth0", "IPv6 server addresses aren't supported yet.", false},
      {"localhost", "127.0.0.1", true},
      {"nonexistent.invalid",
       "Couldn't find the server nonexistent.invalid. Check your internet connection.", false},
      {"", "Couldn't find the server . Check your internet connection.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto r = resolveIPv4(Context::background(), c.host);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? r->toString() : r.error().message());
    if (c.ok) {
      EXPECT_TRUE(r->is4());
      EXPECT_EQ(r->toString(), c.want);
    } else {
      EXPECT_EQ(r.error().message(), c.want);
    }
  }

  // A cancelled connection makes no lookup and reports the same message.
  auto cc = withCancel(Context::background());
  cc.cancel();
  auto r = resolveIPv4(cc.ctx, "localhost");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "Couldn't find the server localhost. Check your internet connection.");
  // Literals need no lookup, even then.
  EXPECT_TRUE(resolveIPv4(cc.ctx, "198.51.100.2").ok());
  r = resolveIPv4(cc.ctx, "fe80::1%eth0");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "IPv6 server addresses aren't supported yet.");
}

}  // namespace
}  // namespace vantik

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread starts, so that every thread (and child) of the test
  // lives in the namespace.
  vantik::testutil::NamespaceOptions o;
  o.needTun = true;
  o.tools = {"ip"};
  vantik::gSkip = vantik::testutil::enterTestNamespaces(o);
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(vantik::tempDir(), ec);
  return rc;
}
