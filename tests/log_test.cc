#include "engine/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"

namespace fs = std::filesystem;

namespace vantik {
namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// Distinct bytes at every position so a wrong offset shows.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

// Whether std::filesystem makes symbolic links in dir (MinGW's library on
// Windows does not).
bool canMakeLinks(const fs::path& dir) {
  std::error_code ec;
  fs::create_symlink(dir / "probe-target", dir / "probe-link", ec);
  if (ec) return false;
  fs::remove(dir / "probe-link", ec);
  return true;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::temp_directory_path() /
            (std::string("vantik-log-") + info->name() + "-" +
             std::to_string(std::chrono::system_clock::now().time_since_epoch().count()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    logs_ = root_ / "logs";
  }
  void TearDown() override {
    logdetail::closeLog();
    fs::remove_all(root_);
  }

  fs::path root_, logs_;
};

TEST_F(LogTest, LineFormat) {
  logdetail::openLogIn(logs_.string());
  std::time_t before = std::time(nullptr);
  logf("%s: connected", "vless");
  std::time_t after = std::time(nullptr);
  logf("a\nb %s", "c\r\nd");  // line breaks in the message are written as they are

  std::string text = readFile(logs_ / "engine.log");
  static const std::regex line(R"(^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}) vless: connected\r\n)"
                               R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} a\nb c\r\nd\r\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, line)) << text;

  // The stamp is the local time of the call.
  std::set<std::string> stamps;
  for (std::time_t t = before; t <= after; ++t) {
    std::tm tm = platform::localTime(t);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    stamps.insert(buf);
  }
  EXPECT_TRUE(stamps.count(m[1].str())) << m[1].str();
}

TEST_F(LogTest, IsPlain) {
  if (!canMakeLinks(root_)) GTEST_SKIP() << "no symbolic links from std::filesystem here";
  fs::create_directories(root_ / "dir");
  writeFile(root_ / "file", "x");
  fs::create_symlink(root_ / "file", root_ / "linkToFile");
  fs::create_directory_symlink(root_ / "dir", root_ / "linkToDir");
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");

  struct Case {
    std::string path;
    bool wantDir, want;
  } cases[] = {
      {(root_ / "missing").string(), false, true},
      {(root_ / "missing").string(), true, true},
      {(root_ / "file").string(), false, true},
      {(root_ / "file").string(), true, false},
      {(root_ / "dir").string(), true, true},
      {(root_ / "dir").string(), false, false},
      {(root_ / "linkToFile").string(), false, false},
      {(root_ / "linkToDir").string(), true, false},
      {(root_ / "dangling").string(), false, false},
      {(root_ / "file" / "under").string(), false, false},  // fails, but not as "missing"
      {"/dev/null", false, false},                          // neither file nor directory
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isPlain(c.path, c.wantDir), c.want) << c.path << " wantDir=" << c.wantDir;
  }
}

TEST_F(LogTest, Rotation) {
  struct Case {
    const char* name;
    size_t size;
    bool rotated;
  } cases[] = {
      {"past 1 MiB", 1048577, true},
      {"exactly 1 MiB", 1048576, false},
      {"small", 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(logs_);
    fs::create_directories(logs_);
    std::string old = pattern(c.size);
    writeFile(logs_ / "engine.log", old);
    writeFile(logs_ / "engine.log.1", "older generation");

    logdetail::openLogIn(logs_.string());
    logf("engine started");
    logdetail::closeLog();

    std::string cur = readFile(logs_ / "engine.log");
    std::string prev = readFile(logs_ / "engine.log.1");
    if (c.rotated) {
      EXPECT_EQ(prev, old);  // the older generation is replaced
      EXPECT_TRUE(cur.ends_with(" engine started\r\n"));
      EXPECT_EQ(cur.size(), std::string("2025-03-09 14:05:07 engine started\r\n").size());
    } else {
      EXPECT_EQ(prev, "older generation");
      ASSERT_GT(cur.size(), old.size());
      EXPECT_EQ(cur.substr(0, old.size()), old);
      EXPECT_TRUE(cur.ends_with(" engine started\r\n"));
    }
  }
}

// Objects that must disable the log file: nothing is created, moved or written
// through them, lines go to standard error, and there is no tail.
TEST_F(LogTest, UnusableLocations) {
  const std::string big = pattern(1048577);
  struct Case {
    const char* name;
    void (*prepare)(const fs::path& root, const std::string& big);
    // What must still hold afterwards.
    void (*check)(const fs::path& root, const std::string& big);
  } cases[] = {
      {"logs is a regular file",
       [](const fs::path& r, const std::string&) { writeFile(r / "logs", "not a dir"); },
       [](const fs::path& r, const std::string&) {
         EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(r / "logs")));
         EXPECT_EQ(readFile(r / "logs"), "not a dir");
       }},
      {"logs is a link to a directory",
       [](const fs::path& r, const std::string&) {
         fs::create_directories(r / "real");
         fs::create_directory_symlink(r / "real", r / "logs");
       },
       [](const fs::path& r, const std::string&) { EXPECT_TRUE(fs::is_empty(r / "real")); }},
      {"engine.log.1 is a link",
       [](const fs::path& r, const std::string& big) {
         fs::create_directories(r / "logs");
         writeFile(r / "logs" / "engine.log", big);
         writeFile(r / "target", "target");
         fs::create_symlink(r / "target", r / "logs" / "engine.log.1");
       },
       [](const fs::path& r, const std::string& big) {
         EXPECT_EQ(readFile(r / "logs" / "engine.log"), big);  // neither moved nor written
         EXPECT_TRUE(fs::is_symlink(fs::symlink_status(r / "logs" / "engine.log.1")));
         EXPECT_EQ(readFile(r / "target"), "target");
       }},
      {"engine.log is a link",
       [](const fs::path& r, const std::string&) {
         fs::create_directories(r / "logs");
         writeFile(r / "target", "target");
         fs::create_symlink(r / "target", r / "logs" / "engine.log");
       },
       [](const fs::path& r, const std::string&) {
         EXPECT_EQ(readFile(r / "target"), "target");
         EXPECT_FALSE(fs::exists(fs::symlink_status(r / "logs" / "engine.log.1")));
       }},
      {"engine.log is a directory",
       [](const fs::path& r, const std::string&) {
         fs::create_directories(r / "logs" / "engine.log");
       },
       [](const fs::path& r, const std::string&) {
         EXPECT_TRUE(fs::is_empty(r / "logs" / "engine.log"));
       }},
  };
  const bool links = canMakeLinks(root_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!links && std::string_view(c.name).find("link") != std::string_view::npos) continue;
    fs::remove_all(root_);
    fs::create_directories(root_);
    c.prepare(root_, big);

    logdetail::openLogIn(logs_.string());
    ::testing::internal::CaptureStderr();
    logf("to stderr %d", 7);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.ends_with(" to stderr 7\r\n")) << err;
    EXPECT_EQ(recentLog(65536), "");
    logdetail::closeLog();

    c.check(root_, big);
  }
}

TEST_F(LogTest, MissingDirectoryIsCreated) {
  fs::path deep = root_ / "a" / "b" / "logs";
  logdetail::openLogIn(deep.string());
  EXPECT_TRUE(fs::is_regular_file(deep / "engine.log"));
  logf("hello");
  EXPECT_TRUE(recentLog(65536).ends_with(" hello\r\n"));
}

TEST_F(LogTest, RecentLogTail) {
  struct Case {
    size_t fileSize, n, wantSize;
  } cases[] = {
      {100, 65536, 100}, {200000, 65536, 65536}, {65536, 65536, 65536}, {100, 0, 0}, {0, 65536, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.fileSize << " bytes, n=" << c.n);
    fs::remove_all(logs_);
    fs::create_directories(logs_);
    std::string data = pattern(c.fileSize);
    writeFile(logs_ / "engine.log", data);
    writeFile(logs_ / "engine.log.1", "never read");
    logdetail::openLogIn(logs_.string());
    EXPECT_EQ(recentLog(c.n), data.substr(data.size() - c.wantSize));
    logdetail::closeLog();
  }
}

// A file that exists but cannot be opened for appending still gives its tail.
TEST_F(LogTest, TailWithoutWritableFile) {
  fs::create_directories(logs_);
  writeFile(logs_ / "engine.log", "kept\r\n");
  fs::permissions(logs_ / "engine.log", fs::perms::owner_read);
  struct Restore {  // Windows deletes no read-only file
    fs::path p;
    ~Restore() {
      std::error_code ec;
      fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write, ec);
    }
  } restore{logs_ / "engine.log"};
  if (std::ofstream(logs_ / "engine.log", std::ios::app)) {
    GTEST_SKIP() << "running with rights that ignore file permissions";
  }
  logdetail::openLogIn(logs_.string());
  ::testing::internal::CaptureStderr();
  logf("lost");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.ends_with(" lost\r\n"));
  EXPECT_EQ(recentLog(65536), "kept\r\n");
}

TEST_F(LogTest, ConcurrentWritersAndReader) {
  logdetail::openLogIn(logs_.string());
  constexpr int kThreads = 8, kLines = 400;
  const std::string pad(300, 'x');  // long lines make torn writes visible
  static const std::regex lineRe(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} t(\d+) n(\d+) x+)");

  std::atomic<bool> writing{true};
  std::atomic<int> badTails{0};
  std::thread reader([&] {
    for (int i = 0; i < 2000 && writing.load(); ++i) {
      std::string tail = recentLog(4096);
      // The tail may start mid-line but always ends with a whole line.
      if (!tail.empty() && !tail.ends_with(pad + "\r\n")) ++badTails;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) logf("t%d n%d %s", t, i, pad);
    });
  }
  for (auto& w : writers) w.join();
  writing = false;
  reader.join();
  EXPECT_EQ(badTails.load(), 0);

  std::string text = readFile(logs_ / "engine.log");
  std::map<int, std::set<int>> seen;
  size_t pos = 0, lines = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos) << "unterminated tail at " << pos;
    std::string line = text.substr(pos, end - pos);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, lineRe)) << line;
    EXPECT_EQ(line.size() - line.rfind(' ') - 1, pad.size()) << line;
    EXPECT_TRUE(seen[std::stoi(m[1])].insert(std::stoi(m[2])).second) << line;
    pos = end + 2;
    ++lines;
  }
  EXPECT_EQ(lines, size_t{kThreads * kLines});
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t].size(), size_t{kLines});
}

}  // namespace
}  // namespace vantik
