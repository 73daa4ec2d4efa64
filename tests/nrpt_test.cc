#include "engine/nrpt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/testutil/paths.h"

namespace fs = std::filesystem;

namespace vantik {
namespace {

using platform::RegType;
using platform::RegValue;

// A key that passes everything to the real one but fails at one value.
class FailingKey : public platform::RegistryKey {
 public:
  FailingKey(std::unique_ptr<platform::RegistryKey> real, std::string failAt)
      : real_(std::move(real)), failAt_(std::move(failAt)) {}

  Result<void> setString(std::string_view name, std::string_view v) override {
    if (name == failAt_) return fault();
    return real_->setString(name, v);
  }
  Result<void> setExpandString(std::string_view name, std::string_view v) override {
    if (name == failAt_) return fault();
    return real_->setExpandString(name, v);
  }
  Result<void> setDword(std::string_view name, uint32_t v) override {
    if (name == failAt_) return fault();
    return real_->setDword(name, v);
  }
  Result<void> setMultiString(std::string_view name, const std::vector<std::string>& v) override {
    if (name == failAt_) return fault();
    return real_->setMultiString(name, v);
  }
  Result<RegValue> value(std::string_view name) override { return real_->value(name); }
  Result<std::vector<RegValue>> values() override { return real_->values(); }

  static Error fault() { return Error("Access is denied.", ErrorKind::None, 5); }

 private:
  std::unique_ptr<platform::RegistryKey> real_;
  std::string failAt_;
};

const std::vector<std::string> kValueNames = {
    "Version", "Name",       "GenericDNSServers", "ConfigOptions", "IPSECCARestriction",
    "Comment", "DisplayName"};

class NrptTest : public ::testing::Test {
 protected:
  // On Windows the rule goes into the machine's real registry (tests run in a
  // Wine prefix of their own); elsewhere into a store in a temporary directory.
  void SetUp() override {
    root_ = testutil::makeTempDir("vantik-nrpt-");
    platform::setRegistryRoot(root_.string());
#ifdef _WIN32
    (void)platform::deleteKey(nrptKey);  // a rule left by an earlier run
#endif
    sys_ = nrptdetail::systemFacilities();
    sys_.flush = [this] { flushes++; };
  }
  void TearDown() override {
#ifdef _WIN32
    (void)platform::deleteKey(nrptKey);
#endif
    platform::setRegistryRoot("");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The rule as the registry holds it; empty when there is none.
  std::vector<RegValue> rule() {
    auto k = platform::openKey(nrptKey, platform::RegAccess::Read);
    if (!k.ok()) {
      EXPECT_TRUE(k.error().is(ErrorKind::NotFound)) << k.error().message();
      return {};
    }
    auto v = (*k)->values();
    EXPECT_TRUE(v.ok());
    if (!v.ok()) return {};
#ifdef _WIN32
    // Windows lists values in an order of its own (Wine: by name); the
    // writing order is checked where the store keeps it.
    auto rank = [](const RegValue& x) {
      return std::find(kValueNames.begin(), kValueNames.end(), x.name) - kValueNames.begin();
    };
    std::stable_sort(v->begin(), v->end(),
                     [&](const RegValue& a, const RegValue& b) { return rank(a) < rank(b); });
#endif
    return *v;
  }
  bool ruleExists() { return platform::openKey(nrptKey, platform::RegAccess::Read).ok(); }

  static std::vector<std::string> names(const std::vector<RegValue>& vs) {
    std::vector<std::string> out;
    for (const auto& v : vs) out.push_back(v.name);
    return out;
  }

  // The seven values, each with its type and data.
  static void expectRule(const std::vector<RegValue>& v, const std::string& servers) {
    ASSERT_EQ(names(v), kValueNames);
    EXPECT_EQ(v[0].type, RegType::Dword);
    EXPECT_EQ(v[0].number, 2u);
    EXPECT_EQ(v[1].type, RegType::MultiString);
    EXPECT_EQ(v[1].list, std::vector<std::string>{"."});
    EXPECT_EQ(v[2].type, RegType::String);
    EXPECT_EQ(v[2].text, servers);
    EXPECT_EQ(v[3].type, RegType::Dword);
    EXPECT_EQ(v[3].number, 8u);
    EXPECT_EQ(v[4].type, RegType::String);
    EXPECT_EQ(v[4].text, "");
    EXPECT_EQ(v[5].type, RegType::String);
    EXPECT_EQ(v[5].text, "Vantik VPN");
    EXPECT_EQ(v[6].type, RegType::String);
    EXPECT_EQ(v[6].text, "Vantik VPN");
  }

  fs::path root_;
  nrptdetail::System sys_;
  int flushes = 0;
};

TEST_F(NrptTest, ProxiedTunnelRuleThenDnsOnlyRuleOverIt) {
  ASSERT_TRUE(nrptdetail::setNRPT({"1.1.1.1", "8.8.8.8"}, sys_).ok());
  expectRule(rule(), "1.1.1.1;8.8.8.8");
  EXPECT_EQ(flushes, 1);

  // A second rule replaces each value in place: still one key with seven values.
  ASSERT_TRUE(nrptdetail::setNRPT({"10.111.222.53"}, sys_).ok());
  expectRule(rule(), "10.111.222.53");
  EXPECT_EQ(flushes, 2);
}

TEST_F(NrptTest, RemoveFlushesOnlyWhenARuleWentAway) {
  nrptdetail::removeNRPT(sys_);  // no rule: nothing happens
  EXPECT_EQ(flushes, 0);
#ifndef _WIN32
  EXPECT_FALSE(fs::exists(root_ / "system"));
#endif

  ASSERT_TRUE(nrptdetail::setNRPT({"1.1.1.1", "8.8.8.8"}, sys_).ok());
  ASSERT_EQ(flushes, 1);
  nrptdetail::removeNRPT(sys_);
  EXPECT_FALSE(ruleExists());
  EXPECT_EQ(flushes, 2);
  // The policy table's own key stays; only the rule goes.
  EXPECT_TRUE(
      platform::openKey(nrptKey.substr(0, nrptKey.rfind('\\')), platform::RegAccess::Read).ok());

  nrptdetail::removeNRPT(sys_);
  EXPECT_EQ(flushes, 2);
}

// A failure at any value stops the writing there: what came before stays, the
// error comes back unchanged, and nothing is flushed.
TEST_F(NrptTest, StopsAtTheFirstFailedValue) {
  for (size_t failAt = 0; failAt < kValueNames.size(); ++failAt) {
    SCOPED_TRACE(kValueNames[failAt]);
    nrptdetail::System sys = sys_;
    sys.createKey = [&](std::string_view path) -> Result<platform::CreatedKey> {
      auto real = platform::createKey(path, platform::RegAccess::SetValue);
      if (!real.ok()) return real.error();
      real->key = std::make_unique<FailingKey>(std::move(real->key), kValueNames[failAt]);
      return real;
    };
    auto r = nrptdetail::setNRPT({"1.1.1.1", "8.8.8.8"}, sys);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Access is denied.");
    EXPECT_EQ(r.error().code(), 5);
    EXPECT_EQ(flushes, 0);
    auto v = rule();
    EXPECT_EQ(names(v),
              std::vector<std::string>(kValueNames.begin(), kValueNames.begin() + failAt));
    if (failAt == 3) {  // the three before "ConfigOptions" hold their data
      ASSERT_EQ(v.size(), 3u);
      EXPECT_EQ(v[0].number, 2u);
      EXPECT_EQ(v[1].list, std::vector<std::string>{"."});
      EXPECT_EQ(v[2].text, "1.1.1.1;8.8.8.8");
    }
    nrptdetail::removeNRPT(sys);  // the partial rule goes with the next removal
    EXPECT_FALSE(ruleExists());
    flushes = 0;
  }

  // The key itself cannot be made.
  nrptdetail::System sys = sys_;
  sys.createKey = [](std::string_view) -> Result<platform::CreatedKey> {
    return Error("Access is denied.", ErrorKind::None, 5);
  };
  auto r = nrptdetail::setNRPT({"1.1.1.1"}, sys);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Access is denied.");
  EXPECT_EQ(flushes, 0);
}

TEST_F(NrptTest, WithoutAFlushFacilityTheRuleStillComesAndGoes) {
  sys_.flush = nullptr;
  ASSERT_TRUE(nrptdetail::setNRPT({"1.1.1.1", "8.8.8.8"}, sys_).ok());
  expectRule(rule(), "1.1.1.1;8.8.8.8");
  nrptdetail::removeNRPT(sys_);
  EXPECT_FALSE(ruleExists());
}

// The list becomes one ';'-separated value: only addresses may go in, and a
// rule must name at least one server.
TEST_F(NrptTest, RefusesServerListsThatAreNotAddresses) {
  const std::vector<std::vector<std::string>> bad = {
      {}, {""}, {"1.1.1.1;9.9.9.9"}, {"dns.example"}, {"1.1.1.1", " 8.8.8.8"}, {"1.1.1.1\n"}};
  for (const auto& servers : bad) {
    EXPECT_FALSE(nrptdetail::setNRPT(servers, sys_).ok()) << ::testing::PrintToString(servers);
  }
  EXPECT_FALSE(ruleExists());
  EXPECT_EQ(flushes, 0);
  ASSERT_TRUE(nrptdetail::setNRPT({"2606:4700:4700::1111", "1.1.1.1"}, sys_).ok());
  expectRule(rule(), "2606:4700:4700::1111;1.1.1.1");
}

TEST_F(NrptTest, SystemWiringUsesTheRegistry) {
  ASSERT_TRUE(setNRPT({"1.1.1.1", "8.8.8.8"}).ok());
  expectRule(rule(), "1.1.1.1;8.8.8.8");
  removeNRPT();
  EXPECT_FALSE(ruleExists());
  removeNRPT();  // nothing there: still quiet
  flushDNSCache();
}

}  // namespace
}  // namespace vantik
