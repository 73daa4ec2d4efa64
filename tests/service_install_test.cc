// Install and uninstall, driven through a recording service manager and
// registry: every call the engine makes, with its arguments.
#include "tests/service_test.h"

namespace vantik::servicetest {
namespace {

// The recording service manager and registry: a call log and the arguments.
struct World {
  std::vector<std::string> calls;
  bool installed = false;
  bool keyExists = false;
  std::string exe = "C:\\Program Files\\Vantik VPN\\vantik-engine.exe";
  std::map<std::string, std::optional<Error>> failures;  // call name -> its error
  std::deque<ServiceState> states;                       // queryStatus answers, then Stopped
  std::optional<ServiceConfig> current;                  // what queryConfig reads
  std::optional<ServiceConfig> created, changed;
  std::optional<platform::FailureActions> failureActions;
  std::string description;
  std::vector<platform::RegValue> eventValues;

  std::optional<Error> fails(const std::string& call) {
    auto it = failures.find(call);
    return it == failures.end() ? std::nullopt : it->second;
  }
};

Error denied() { return Error("Access is denied.", ErrorKind::None, 5); }

class FakeKey : public platform::RegistryKey {
 public:
  explicit FakeKey(World& w) : w_(w) {}
  Result<void> setString(std::string_view n, std::string_view v) override {
    return put(n, platform::RegType::String, v, 0);
  }
  Result<void> setExpandString(std::string_view n, std::string_view v) override {
    return put(n, platform::RegType::ExpandString, v, 0);
  }
  Result<void> setDword(std::string_view n, uint32_t v) override {
    return put(n, platform::RegType::Dword, "", v);
  }
  Result<void> setMultiString(std::string_view, const std::vector<std::string>&) override {
    return Error("not used");
  }
  Result<platform::RegValue> value(std::string_view) override { return Error("not used"); }
  Result<std::vector<platform::RegValue>> values() override { return w_.eventValues; }

 private:
  Result<void> put(std::string_view n, platform::RegType t, std::string_view text, uint32_t num) {
    w_.calls.push_back(format("set %s", n));
    if (auto e = w_.fails(format("set %s", n))) return *e;
    platform::RegValue v;
    v.name = n;
    v.type = t;
    v.text = text;
    v.number = num;
    w_.eventValues.push_back(v);
    return success();
  }
  World& w_;
};

class FakeService : public platform::ServiceHandle {
 public:
  explicit FakeService(World& w) : w_(w) {}
  ~FakeService() override { w_.calls.push_back("close service"); }

  Result<ServiceConfig> queryConfig() override {
    w_.calls.push_back("queryConfig");
    if (auto e = w_.fails("queryConfig")) return *e;
    return *w_.current;
  }
  Result<void> changeConfig(const ServiceConfig& c) override {
    w_.calls.push_back("changeConfig");
    w_.changed = c;
    if (auto e = w_.fails("changeConfig")) return *e;
    return success();
  }
  Result<void> setDescription(std::string_view text) override {
    w_.calls.push_back("setDescription");
    w_.description = text;
    if (auto e = w_.fails("setDescription")) return *e;
    return success();
  }
  Result<void> setFailureActions(const platform::FailureActions& fa) override {
    w_.calls.push_back("setFailureActions");
    w_.failureActions = fa;
    if (auto e = w_.fails("setFailureActions")) return *e;
    return success();
  }
  Result<ServiceStatus> control(ServiceCmd cmd) override {
    w_.calls.push_back(format("control %d", static_cast<uint32_t>(cmd)));
    if (auto e = w_.fails("control")) return *e;
    return st(ServiceState::Running);
  }
  Result<ServiceStatus> queryStatus() override {
    w_.calls.push_back("queryStatus");
    if (auto e = w_.fails("queryStatus")) return *e;
    if (w_.states.empty()) return st(ServiceState::Stopped);
    ServiceState s = w_.states.front();
    if (w_.states.size() > 1) w_.states.pop_front();  // the last one repeats
    return st(s);
  }
  Result<void> remove() override {
    w_.calls.push_back("delete");
    if (auto e = w_.fails("delete")) return *e;
    return success();
  }

 private:
  World& w_;
};

class FakeScm : public platform::ServiceControlManager {
 public:
  explicit FakeScm(World& w) : w_(w) {}
  ~FakeScm() override { w_.calls.push_back("close scm"); }

  Result<std::unique_ptr<platform::ServiceHandle>> openService(std::string_view name) override {
    w_.calls.push_back(format("open %s", name));
    if (!w_.installed) {
      return Error("The specified service does not exist as an installed service.",
                   ErrorKind::NotFound, 1060);
    }
    if (auto e = w_.fails("open")) return *e;
    return std::unique_ptr<platform::ServiceHandle>(new FakeService(w_));
  }
  Result<std::unique_ptr<platform::ServiceHandle>> createService(std::string_view name,
                                                                 const ServiceConfig& c) override {
    w_.calls.push_back(format("create %s", name));
    w_.created = c;
    if (auto e = w_.fails("create")) return *e;
    w_.installed = true;
    return std::unique_ptr<platform::ServiceHandle>(new FakeService(w_));
  }

 private:
  World& w_;
};

servicedetail::System systemOf(World& w) {
  servicedetail::System s;
  s.executablePath = [&w]() -> Result<std::string> {
    w.calls.push_back("executablePath");
    if (auto e = w.fails("executablePath")) return *e;
    return w.exe;
  };
  s.connect = [&w]() -> Result<std::unique_ptr<platform::ServiceControlManager>> {
    w.calls.push_back("connect");
    if (auto e = w.fails("connect")) return *e;
    return std::unique_ptr<platform::ServiceControlManager>(new FakeScm(w));
  };
  s.createKey = [&w](std::string_view path) -> Result<platform::CreatedKey> {
    w.calls.push_back(format("createKey %s", path));
    if (auto e = w.fails("createKey")) return *e;
    platform::CreatedKey k;
    k.key = std::make_unique<FakeKey>(w);
    k.existed = w.keyExists;
    return k;
  };
  s.deleteKey = [&w](std::string_view path) -> Result<void> {
    w.calls.push_back(format("deleteKey %s", path));
    if (auto e = w.fails("deleteKey")) return *e;
    return success();
  };
  s.removeNRPT = [&w] { w.calls.push_back("removeNRPT"); };
  return s;
}

const std::string kEventKey(eventSourceKey);
using Calls = std::vector<std::string>;

TEST(QuoteArgument, WindowsRules) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"C:\\Vantik\\vantik-engine.exe", "C:\\Vantik\\vantik-engine.exe"},
      {"C:\\Program Files\\Vantik\\vantik-engine.exe",
       "\"C:\\Program Files\\Vantik\\vantik-engine.exe\""},
      {"a\tb", "\"a\tb\""},
      {"a\nb", "\"a\nb\""},  // newline and vertical tab split arguments too
      {"a\vb", "\"a\vb\""},
      {"", "\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},  // backslashes before a quote are doubled
      {"C:\\dir with space\\", "\"C:\\dir with space\\\\\""},  // and before the closing one
      {"a\\b c", "\"a\\b c\""},                                // elsewhere they stay
  };
  for (const auto& c : cases) EXPECT_EQ(servicedetail::quoteArgument(c.in), c.out) << c.in;
}

TEST(Install, FreshService) {
  World w;
  ASSERT_TRUE(servicedetail::installService(systemOf(w)).ok());
  EXPECT_EQ(w.calls, (Calls{"executablePath", "connect", "open VantikVPN", "create VantikVPN",
                            "setDescription", "setFailureActions", "createKey " + kEventKey,
                            "set CustomSource", "set EventMessageFile", "set TypesSupported",
                            "close service", "close scm"}));
  ASSERT_TRUE(w.created);
  ServiceConfig want;
  want.serviceType = 0x10;
  want.startType = platform::StartType::Automatic;
  want.errorControl = platform::ErrorControl::Ignore;  // 0, not Normal
  want.binaryPath = "\"C:\\Program Files\\Vantik VPN\\vantik-engine.exe\"";
  want.dependencies = {"Nsi", "TcpIp"};
  want.displayName = "Vantik VPN";
  EXPECT_EQ(*w.created, want);  // no group, account, password, SID type or delayed start
  EXPECT_EQ(w.description, "Connects Vantik VPN (VLESS, Shadowsocks and DNS only).");

  ASSERT_TRUE(w.failureActions);
  platform::FailureActions fa;
  fa.resetPeriod = std::chrono::seconds(86400);
  for (int ms : {2000, 5000, 30000}) {
    fa.actions.push_back({platform::RecoveryType::Restart, std::chrono::milliseconds(ms)});
  }
  EXPECT_EQ(*w.failureActions, fa);

  ASSERT_EQ(w.eventValues.size(), 3u);
  EXPECT_EQ(w.eventValues[0].type, platform::RegType::Dword);
  EXPECT_EQ(w.eventValues[0].number, 1u);
  EXPECT_EQ(w.eventValues[1].type, platform::RegType::ExpandString);
  EXPECT_EQ(w.eventValues[1].text, "%SystemRoot%\\System32\\EventCreate.exe");
  EXPECT_EQ(w.eventValues[2].type, platform::RegType::Dword);
  EXPECT_EQ(w.eventValues[2].number, 7u);
}

TEST(Install, PathQuotedOnlyWhenNeededAtCreation) {
  World w;
  w.exe = "C:\\Vantik\\vantik-engine.exe";
  ASSERT_TRUE(servicedetail::installService(systemOf(w)).ok());
  ASSERT_TRUE(w.created);
  EXPECT_EQ(w.created->binaryPath, "C:\\Vantik\\vantik-engine.exe");
}

TEST(Install, FailuresOnTheWay) {
  const Calls head = {"executablePath", "connect", "open VantikVPN", "create VantikVPN"};
  struct Case {
    const char* failing;  // the call that fails
    bool keyExists;
    bool ok;
    Calls tail;  // the calls after head
  } cases[] = {
      // Optional steps fail silently.
      {"setFailureActions",
       false,
       true,
       {"setDescription", "setFailureActions", "createKey " + kEventKey, "set CustomSource",
        "set EventMessageFile", "set TypesSupported", "close service", "close scm"}},
      {"createKey",
       false,
       true,
       {"setDescription", "setFailureActions", "createKey " + kEventKey, "close service",
        "close scm"}},
      // A half-written source is taken away again, so a later install writes it whole.
      {"set EventMessageFile",
       false,
       true,
       {"setDescription", "setFailureActions", "createKey " + kEventKey, "set CustomSource",
        "set EventMessageFile", "deleteKey " + kEventKey, "close service", "close scm"}},
      // A source that is there already is left as it is.
      {"",
       true,
       true,
       {"setDescription", "setFailureActions", "createKey " + kEventKey, "close service",
        "close scm"}},
      // Creating the service, and its description with it, is the command's result.
      {"create", false, false, {"close scm"}},
      {"setDescription", false, false, {"setDescription", "close service", "close scm"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    World w;
    w.keyExists = c.keyExists;
    if (*c.failing) w.failures[c.failing] = denied();
    auto r = servicedetail::installService(systemOf(w));
    EXPECT_EQ(r.ok(), c.ok);
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), "Access is denied.");
    }
    Calls want = head;
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(w.calls, want);
  }

  // Before the service manager is reached.
  for (const char* failing : {"executablePath", "connect"}) {
    World w;
    w.failures[failing] = denied();
    auto r = servicedetail::installService(systemOf(w));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Access is denied.");
    EXPECT_EQ(w.calls.back(), failing);
  }
}

TEST(Install, UpdatesAnInstalledService) {
  ServiceConfig old;
  old.serviceType = 0x10;
  old.startType = platform::StartType::Manual;
  old.errorControl = platform::ErrorControl::Normal;
  old.binaryPath = "C:\\Old\\vantik-engine.exe";
  old.loadOrderGroup = "NetworkProvider";
  old.tagId = 3;
  old.dependencies = {"Nsi", "TcpIp", "Dhcp"};
  old.account = "NT AUTHORITY\\LocalService";
  old.displayName = "Renamed";
  old.description = "Changed by hand.";
  old.sidType = 1;
  old.delayedAutoStart = true;

  struct Case {
    const char* name;
    bool readFails;
    bool changeFails;
  } cases[] = {{"read", false, false}, {"unreadable", true, false}, {"refused", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.installed = true;
    w.exe = "C:\\Vantik\\vantik-engine.exe";
    w.current = old;
    if (c.readFails) w.failures["queryConfig"] = denied();
    if (c.changeFails) w.failures["changeConfig"] = denied();
    auto r = servicedetail::installService(systemOf(w));
    EXPECT_EQ(r.ok(), !c.changeFails);
    // No failure actions and no event-log source: only the configuration.
    EXPECT_EQ(w.calls, (Calls{"executablePath", "connect", "open VantikVPN", "queryConfig",
                              "changeConfig", "close service", "close scm"}));
    ASSERT_TRUE(w.changed);
    ServiceConfig want = c.readFails ? ServiceConfig{} : old;
    want.binaryPath = "\"C:\\Vantik\\vantik-engine.exe\"";  // quoted now, space or not
    want.startType = platform::StartType::Automatic;
    want.displayName = "Vantik VPN";
    want.description = "Connects Vantik VPN (VLESS, Shadowsocks and DNS only).";
    EXPECT_EQ(*w.changed, want);
  }
}

TEST(Uninstall, NotInstalledRemovesNothing) {
  World w;
  ASSERT_TRUE(servicedetail::uninstallService(systemOf(w), Duration::zero()).ok());
  EXPECT_EQ(w.calls, (Calls{"connect", "open VantikVPN", "close scm"}));

  World cannot;  // any failure to open counts the same
  cannot.installed = true;
  cannot.failures["open"] = denied();
  ASSERT_TRUE(servicedetail::uninstallService(systemOf(cannot), Duration::zero()).ok());
  EXPECT_EQ(cannot.calls, (Calls{"connect", "open VantikVPN", "close scm"}));

  World noScm;
  noScm.failures["connect"] = denied();
  auto r = servicedetail::uninstallService(systemOf(noScm), Duration::zero());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Access is denied.");
}

TEST(Uninstall, StopsPollsAndRemoves) {
  using S = ServiceState;
  struct Case {
    const char* name;
    std::deque<S> states;
    std::vector<const char*> failing;
    int queries;
    bool ok;
  } cases[] = {
      {"stops after a while", {S::StopPending, S::StopPending, S::Stopped}, {}, 3, true},
      {"already stopped", {S::Stopped}, {}, 1, true},
      {"never stops: 50 queries", {S::Running}, {}, 50, true},
      {"query fails", {S::Running}, {"queryStatus"}, 1, true},
      {"stop and source removal fail silently", {S::Stopped}, {"control", "deleteKey"}, 1, true},
      {"deletion fails", {S::Stopped}, {"delete"}, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.installed = true;
    w.states = c.states;
    for (const char* f : c.failing) w.failures[f] = denied();
    auto r = servicedetail::uninstallService(systemOf(w), Duration::zero());
    EXPECT_EQ(r.ok(), c.ok);
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), "Access is denied.");
    }
    Calls want = {"connect", "open VantikVPN", "control 1"};
    want.insert(want.end(), static_cast<size_t>(c.queries), "queryStatus");
    for (const char* s : {"deleteKey", "removeNRPT", "delete", "close service", "close scm"}) {
      want.push_back(std::string(s) == "deleteKey" ? "deleteKey " + kEventKey : s);
    }
    EXPECT_EQ(w.calls, want);
  }
}

}  // namespace
}  // namespace vantik::servicetest
