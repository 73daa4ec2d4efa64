#include "platform/registry.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "tests/testutil/paths.h"

namespace fs = std::filesystem;

namespace vantik::platform {
namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

#ifdef _WIN32
// The Windows registry folds the letter case of every letter, not only ASCII.
constexpr bool kFoldsEveryLetter = true;
// The keys the tests make, deepest first.
const char* const kTestKeys[] = {"Software\\Vantik\\Rules",
                                 "Software\\Vantik",
                                 "Software",
                                 "Ä",
                                 "ä",
                                 "System\\Policy",
                                 "System",
                                 "%2e%2E\\@lock\\a b{c}",
                                 "%2e%2E\\@lock",
                                 "%2e%2E",
                                 "Keys\\Target",
                                 "Keys",
                                 "Shared",
                                 "Own0\\Sub",
                                 "Own1\\Sub",
                                 "Own2\\Sub",
                                 "Own3\\Sub",
                                 "Own0",
                                 "Own1",
                                 "Own2",
                                 "Own3"};
#else
constexpr bool kFoldsEveryLetter = false;
#endif

// On Linux each test has a store of its own in a temporary directory. On
// Windows the keys are real ones below HKEY_LOCAL_MACHINE (the tests run in a
// Wine prefix of their own): each test works below a key of its own, and
// key() puts that key in front of the paths the tests use.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = testutil::makeTempDir("vantik-registry-");
    root_ = base_ / "registry";  // created by the first createKey
    setRegistryRoot(root_.string());
#ifdef _WIN32
    prefix_ = "SOFTWARE\\VantikRegistryTest-" + base_.filename().string();
#endif
  }
  void TearDown() override {
#ifdef _WIN32
    for (const char* k : kTestKeys) (void)deleteKey(key(k));
    EXPECT_TRUE(deleteKey(prefix_).ok()) << "keys left below " << prefix_;
#endif
    setRegistryRoot("");
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  // The path of the test's key `path`.
  std::string key(std::string_view path) const {
    if (prefix_.empty()) return std::string(path);
    return prefix_ + "\\" + std::string(path);
  }

  std::unique_ptr<RegistryKey> create(std::string_view path, RegAccess access = RegAccess::All) {
    auto k = createKey(key(path), access);
    EXPECT_TRUE(k.ok()) << path << ": " << k.error().message();
    return k.ok() ? std::move(k->key) : nullptr;
  }

  // Every entry below the root that is not a key directory, its key file or
  // the lock (Linux; there is no such directory on Windows).
  std::vector<std::string> strayEntries() {
    std::vector<std::string> out;
    if (!prefix_.empty()) return out;
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      std::string name = e.path().filename().string();
      bool ours = (e.is_directory() && name[0] != '@') || name == "@key.json" ||
                  (name == "@lock" && e.path().parent_path() == root_);
      if (!ours) out.push_back(fs::relative(e.path(), root_).string());
    }
    return out;
  }

  fs::path base_, root_;
  std::string prefix_;  // Windows: the test's own key
};

// The values in the order of names; on Windows, where the registry lists
// values in an order of its own (Wine: by name), they are sorted into it
// first, so that only the set of values is checked there.
std::vector<RegValue> inOrder(std::vector<RegValue> values, const std::vector<std::string>& names) {
#ifdef _WIN32
  auto rank = [&](const RegValue& v) {
    return std::find(names.begin(), names.end(), v.name) - names.begin();
  };
  std::stable_sort(values.begin(), values.end(),
                   [&](const RegValue& a, const RegValue& b) { return rank(a) < rank(b); });
#else
  (void)names;
#endif
  return values;
}

// A script of key operations and their outcomes.
TEST_F(RegistryTest, KeyLifecycle) {
  struct Step {
    const char* op;  // create, open, delete
    const char* path;
    const char* want;  // new, existed, ok, notfound, error
  };
  const Step steps[] = {
      {"open", "Software", "notfound"},  // no store yet
      {"delete", "Software", "notfound"},
      {"create", "Software\\Vantik\\Rules", "new"},  // parents made on the way
      {"create", "SOFTWARE\\vantik", "existed"},     // names compare without case
      {"create", "software\\VANTIK\\rules", "existed"},
      {"open", "Software\\Vantik\\RULES", "ok"},
      {"open", "Software\\Vantik\\Other", "notfound"},
      {"open", "Software\\Rules", "notfound"},
      {"delete", "Software\\Vantik", "error"},  // has a subkey
      {"delete", "software\\vantik\\rules", "ok"},
      {"delete", "Software\\Vantik\\Rules", "notfound"},
      {"open", "Software\\Vantik\\Rules", "notfound"},
      {"open", "Software\\Vantik", "ok"},
      {"delete", "Software\\Vantik", "ok"},
      {"delete", "Software", "ok"},
      {"open", "Software", "notfound"},
      {"create", "Ä", "new"},  // on Linux only ASCII letters fold
      {"create", "ä", kFoldsEveryLetter ? "existed" : "new"},
      {"create", "ä", "existed"},
  };
  for (const Step& s : steps) {
    std::string got;
    std::string op = s.op;
    if (op == "create") {
      auto r = createKey(key(s.path), RegAccess::All);
      got = !r.ok() ? "error" : r->existed ? "existed" : "new";
    } else {
      Result<void> r = success();
      if (op == "open") {
        auto k = openKey(key(s.path), RegAccess::Read);
        if (!k.ok()) r = k.error();
      } else {
        r = deleteKey(key(s.path));
      }
      got = r.ok() ? "ok" : r.error().is(ErrorKind::NotFound) ? "notfound" : "error";
    }
    EXPECT_EQ(got, s.want) << s.op << " " << s.path;
  }
  EXPECT_EQ(strayEntries(), std::vector<std::string>{});
}

TEST_F(RegistryTest, ValuesKeepFirstWriteOrderAndRoundTrip) {
  auto k = create("System\\Policy");
  ASSERT_NE(k, nullptr);
  ASSERT_TRUE(k->setDword("Version", 2).ok());
  ASSERT_TRUE(k->setMultiString("Name", {".", "ünïcode \"q\" \\ x"}).ok());
  ASSERT_TRUE(k->setString("Servers", "1.1.1.1;8.8.8.8").ok());
  ASSERT_TRUE(k->setExpandString("Path", "%SystemRoot%\\x").ok());
  ASSERT_TRUE(k->setString("Empty", "").ok());
  ASSERT_TRUE(k->setMultiString("NoStrings", {}).ok());
  ASSERT_TRUE(k->setDword("Max", 0xFFFFFFFFu).ok());
  // An overwrite in another spelling, even of another type, keeps the place and the first name.
  ASSERT_TRUE(k->setString("VERSION", "two").ok());
  ASSERT_TRUE(k->setDword("servers", 7).ok());

  // Read back through a fresh handle.
  auto r = openKey(key("SYSTEM\\policy"), RegAccess::Read);
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto all = (*r)->values();
  ASSERT_TRUE(all.ok()) << all.error().message();
  const std::vector<std::string> want = {"Version", "Name",      "Servers", "Path",
                                         "Empty",   "NoStrings", "Max"};
  const auto v = inOrder(*all, want);
  std::vector<std::string> names;
  for (const auto& x : v) names.push_back(x.name);
  ASSERT_EQ(names, want);
  EXPECT_EQ(v[0].type, RegType::String);
  EXPECT_EQ(v[0].text, "two");
  EXPECT_EQ(v[1].type, RegType::MultiString);
  EXPECT_EQ(v[1].list, (std::vector<std::string>{".", "ünïcode \"q\" \\ x"}));
  EXPECT_EQ(v[2].type, RegType::Dword);
  EXPECT_EQ(v[2].number, 7u);
  EXPECT_EQ(v[3].type, RegType::ExpandString);
  EXPECT_EQ(v[3].text, "%SystemRoot%\\x");
  EXPECT_EQ(v[4].type, RegType::String);
  EXPECT_EQ(v[4].text, "");
  EXPECT_EQ(v[5].list, std::vector<std::string>{});
  EXPECT_EQ(v[6].number, 0xFFFFFFFFu);

  auto one = (*r)->value("max");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->name, "Max");
  auto missing = (*r)->value("Absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));

  // The key's first spelling is what the store keeps.
  ASSERT_TRUE(createKey(key("SYSTEM\\POLICY"), RegAccess::All).ok());
  if (!prefix_.empty()) return;  // the rest looks at the Linux store's file
  auto doc = parseJson(readFile(root_ / "system" / "policy" / "@key.json"));
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->find("name")->asString(), "Policy");
}

TEST_F(RegistryTest, RefusesUnsafeNamesAndData) {
  const std::string refused[] = {
      "",
      "\\Software",
      "Software\\",
      "Software\\\\Vantik",
      ".",
      "..",
      "Software\\..\\..\\etc",
      "..\\outside",
      "Software/Vantik",
      "/etc",
      std::string("Soft\0ware", 9),
      "Soft\xffware",
      std::string(256, 'x'),
  };
  for (const auto& path : refused) {
    auto c = createKey(key(path), RegAccess::All);
    EXPECT_FALSE(c.ok()) << path;
    if (!c.ok()) {
      EXPECT_FALSE(c.error().is(ErrorKind::NotFound)) << path;
    }
    EXPECT_FALSE(openKey(key(path), RegAccess::Read).ok()) << path;
    EXPECT_FALSE(deleteKey(key(path)).ok()) << path;
  }
  // Nothing was created beside or above the root.
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(base_))
    beside.push_back(e.path().filename().string());
  EXPECT_TRUE(beside.empty() || beside == std::vector<std::string>{"registry"});
  if (fs::exists(root_)) {
    EXPECT_EQ(strayEntries(), std::vector<std::string>{});
  }

  // Names that are only unusual stay inside their own directory.
  auto k = create("%2e%2E\\@lock\\a b{c}");
  ASSERT_NE(k, nullptr);
  auto same = createKey(key("%2e%2e\\@LOCK\\A B{C}"), RegAccess::Read);
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(same->existed);

  // Value names and data that the registry cannot hold as given.
  EXPECT_FALSE(k->setString(std::string("a\0b", 3), "x").ok());
  EXPECT_FALSE(k->setString("a", std::string("x\0y", 3)).ok());
  EXPECT_FALSE(k->setString("a", "\xc3").ok());
  EXPECT_FALSE(k->setMultiString("a", {"x", "", "y"}).ok());  // "" would end the list
  EXPECT_FALSE(k->setMultiString("a", {std::string("x\0y", 3)}).ok());
  auto all = k->values();
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->empty());
}

TEST_F(RegistryTest, AccessModesAndDeletedKeys) {
  ASSERT_NE(create("Keys\\Target"), nullptr);
  auto reader = openKey(key("Keys\\Target"), RegAccess::Read);
  auto writer = openKey(key("Keys\\Target"), RegAccess::SetValue);
  ASSERT_TRUE(reader.ok() && writer.ok());
  EXPECT_FALSE((*reader)->setDword("x", 1).ok());
  ASSERT_TRUE((*writer)->setDword("x", 1).ok());
  EXPECT_FALSE((*writer)->values().ok());  // set-value access does not read
  EXPECT_FALSE((*writer)->value("x").ok());
  EXPECT_EQ((*reader)->value("x")->number, 1u);

  // A handle to a deleted key neither reads nor writes, and does not bring it back,
  // not even when a new key of the same name appears.
  ASSERT_TRUE(deleteKey(key("Keys\\Target")).ok());
  EXPECT_FALSE((*writer)->setDword("y", 2).ok());
  EXPECT_FALSE((*reader)->values().ok());
  EXPECT_FALSE(openKey(key("Keys\\Target"), RegAccess::Read).ok());
  auto again = createKey(key("Keys\\Target"), RegAccess::All);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->existed);
  EXPECT_FALSE((*writer)->setDword("y", 2).ok());
  EXPECT_TRUE(again->key->values()->empty());
}

#ifndef _WIN32
// The Linux store's files.
TEST_F(RegistryTest, FollowsNoLinksAndRefusesDamagedFiles) {
  ASSERT_NE(create("Keys"), nullptr);
  const fs::path outside = base_ / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "@key.json") << R"({"name":"x","values":[]})";

  // A link where a key directory would be.
  fs::create_directory_symlink(outside, root_ / "keys" / "linked");
  EXPECT_FALSE(createKey("Keys\\Linked\\Sub", RegAccess::All).ok());
  EXPECT_FALSE(openKey("Keys\\Linked", RegAccess::Read).ok());
  EXPECT_FALSE(deleteKey("Keys\\Linked").ok());
  EXPECT_TRUE(fs::is_symlink(root_ / "keys" / "linked"));

  // A link as a key's value file.
  auto k = create("Keys\\Plain");
  ASSERT_NE(k, nullptr);
  fs::remove(root_ / "keys" / "plain" / "@key.json");
  fs::create_symlink(outside / "@key.json", root_ / "keys" / "plain" / "@key.json");
  EXPECT_FALSE(k->values().ok());
  EXPECT_FALSE(k->setDword("x", 1).ok());

  // A damaged value file is reported, not silently replaced.
  auto d = create("Keys\\Damaged");
  ASSERT_NE(d, nullptr);
  std::ofstream(root_ / "keys" / "damaged" / "@key.json", std::ios::trunc) << "{\"name\":";
  EXPECT_FALSE(d->values().ok());
  EXPECT_FALSE(d->setDword("x", 1).ok());
  EXPECT_EQ(readFile(root_ / "keys" / "damaged" / "@key.json"), "{\"name\":");

  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(outside), {}),
            std::vector<fs::path>{outside / "@key.json"});
  EXPECT_EQ(readFile(outside / "@key.json"), R"({"name":"x","values":[]})");
}
#endif

TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
  ASSERT_NE(create("Shared"), nullptr);
  constexpr int kThreads = 4, kEach = 20;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto k = openKey(key("Shared"), RegAccess::SetValue);
      if (!k.ok()) {
        ++failures;
        return;
      }
      const std::string own = "Own" + std::to_string(t);
      for (int i = 0; i < kEach; ++i) {
        if (!(*k)->setDword("t" + std::to_string(t) + "." + std::to_string(i), i).ok()) ++failures;
        // Keys come and go beside the shared one.
        auto c = createKey(key(own + "\\Sub"), RegAccess::All);
        if (!c.ok() || !c->key->setString("v", own).ok()) ++failures;
        if (!deleteKey(key(own + "\\Sub")).ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);

  auto all = (*openKey(key("Shared"), RegAccess::Read))->values();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), size_t{kThreads * kEach});
  std::vector<std::string> want;  // each thread's values, in its order
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i)
      want.push_back("t" + std::to_string(t) + "." + std::to_string(i));
  }
  const auto ordered = inOrder(*all, want);
  std::vector<int> next(kThreads, 0);
  for (const auto& v : ordered) {
    int t = v.name[1] - '0';
    EXPECT_EQ(v.name, "t" + std::to_string(t) + "." + std::to_string(next[t])) << v.name;
    next[t]++;
  }
  EXPECT_EQ(strayEntries(), std::vector<std::string>{});
}

#ifndef _WIN32
// fork and the Linux store's files.
TEST_F(RegistryTest, ConcurrentProcessesLoseNothing) {
  ASSERT_NE(create("Shared"), nullptr);
  constexpr int kProcs = 3, kEach = 30;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int bad = 0;
      for (int i = 0; i < kEach; ++i) {
        auto k = openKey("Shared", RegAccess::SetValue);
        if (!k.ok() || !(*k)->setDword("p" + std::to_string(p) + "." + std::to_string(i), i).ok()) {
          ++bad;
        }
      }
      ::_exit(bad == 0 ? 0 : 1);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto all = (*openKey("Shared", RegAccess::Read))->values();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), size_t{kProcs * kEach});
}

// Whatever moment a reader looks at, a key's file holds a whole state: the one
// before a change or the one after it.
TEST_F(RegistryTest, FileOnDiskIsAlwaysWhole) {
  auto k = create("Atomic");
  ASSERT_NE(k, nullptr);
  const fs::path file = root_ / "atomic" / "@key.json";
  constexpr int kWrites = 200;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    size_t last = 0;
    while (!done.load()) {
      auto doc = parseJson(readFile(file));
      const JsonValue* values = doc.ok() ? doc->find("values") : nullptr;
      if (values == nullptr || !values->isArray() || values->asArray().size() < last) {
        ++torn;
      } else {
        last = values->asArray().size();
      }
      ++reads;
    }
  });
  for (int i = 0; i < kWrites; ++i) {
    // Long values so a torn write would show as a half file.
    ASSERT_TRUE(k->setString("v" + std::to_string(i), std::string(200 + i, 'a' + i % 26)).ok());
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(k->values()->size(), size_t{kWrites});
  EXPECT_EQ(strayEntries(), std::vector<std::string>{});
}

// What an interrupted change leaves behind goes with the next change there,
// and the key's last whole state is what counts.
TEST_F(RegistryTest, LeftoversOfAnInterruptedChangeAreCleared) {
  auto k = create("Crash");
  ASSERT_NE(k, nullptr);
  ASSERT_TRUE(k->setDword("kept", 1).ok());
  std::ofstream(root_ / "crash" / "@key.json.tmp") << "{\"name\":\"Crash\",\"val";
  fs::create_directories(root_ / "@new");
  std::ofstream(root_ / "@new" / "@key.json") << "{}";
  fs::create_directories(root_ / "@del");
  std::ofstream(root_ / "@del" / "@key.json") << "{}";
  EXPECT_EQ(strayEntries().size(), 3u);

  EXPECT_EQ((*openKey("Crash", RegAccess::Read))->value("kept")->number, 1u);
  ASSERT_TRUE(k->setDword("more", 2).ok());
  ASSERT_NE(create("Other"), nullptr);
  ASSERT_TRUE(deleteKey("Other").ok());
  EXPECT_EQ(strayEntries(), std::vector<std::string>{});
  EXPECT_EQ(k->values()->size(), 2u);
}
#endif

}  // namespace
}  // namespace vantik::platform
