#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#ifndef _WIN32
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>
#endif

#include "platform/stream.h"
#include "tests/testutil/paths.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace vantik::platform {
namespace {

class TempDir {
 public:
  TempDir() : path_(testutil::makeTempDir("vantik-stream-").string()) {}
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (fs::path(path_) / name).string(); }
  // A listener path of this directory (on Windows a pipe name of its own).
  std::string listener(const std::string& name) const {
    return testutil::localListenerPath(path_, name);
  }

 private:
  std::string path_;
};

std::string readN(Stream& s, size_t n) {
  std::string out;
  char buf[256];
  while (out.size() < n) {
    auto got = s.read(buf, std::min(sizeof buf, n - out.size()));
    if (!got.ok()) break;
    EXPECT_GT(*got, 0u);
    out.append(buf, *got);
  }
  return out;
}

TEST(Stream, PairCarriesBytesAndEndsWithEof) {
  auto p = streamPair();
  ASSERT_TRUE(p.ok()) << p.error().message();
  auto& [a, b] = *p;
  std::string big(1 << 20, 'x');  // larger than the socket buffers: write() must send it all
  std::thread writer([&] { EXPECT_TRUE(a->write(big).ok()); });
  EXPECT_EQ(readN(*b, big.size()), big);
  writer.join();

  a->close();
  a->close();  // idempotent
  char c;
  auto r = b->read(&c, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrorKind::Eof)) << r.error().message();
  r = a->read(&c, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrorKind::Closed)) << r.error().message();

  // Writing to a peer that has gone fails with an error, not a signal.
  EXPECT_FALSE(b->write("after the end").ok());
}

TEST(Stream, CloseWakesBlockedReadAndWrite) {
  auto p = streamPair();
  ASSERT_TRUE(p.ok());
  auto& [a, b] = *p;

  std::thread reader([&] {
    char c;
    auto r = a->read(&c, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(ErrorKind::Closed)) << r.error().message();
  });
  std::this_thread::sleep_for(50ms);
  a->close();
  reader.join();

  // A writer blocked on a peer that never reads is released by close.
  auto q = streamPair();
  ASSERT_TRUE(q.ok());
  auto& [c, d] = *q;
  std::thread writer([&] { EXPECT_FALSE(c->write(std::string(16 << 20, 'y')).ok()); });
  std::this_thread::sleep_for(50ms);
  c->close();
  writer.join();
}

TEST(Stream, ReadDeadline) {
  auto p = streamPair();
  ASSERT_TRUE(p.ok());
  auto& [a, b] = *p;
  char buf[8];

  a->setReadDeadline(Clock::now() + 50ms);
  auto start = Clock::now();
  auto r = a->read(buf, sizeof buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrorKind::Timeout)) << r.error().message();
  EXPECT_GE(Clock::now() - start, 50ms);

  // A passed deadline fails at once even with data waiting; lifting it reads again.
  ASSERT_TRUE(b->write("hi").ok());
  a->setReadDeadline(Clock::now() - 1s);
  r = a->read(buf, sizeof buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrorKind::Timeout));
  a->setReadDeadline(std::nullopt);
  EXPECT_EQ(readN(*a, 2), "hi");
  a->setReadDeadline(Clock::now() + 10s);
  ASSERT_TRUE(b->write("ok").ok());
  EXPECT_EQ(readN(*a, 2), "ok");
}

#ifndef _WIN32
// Whether a child process running as user 65534 with the supplementary groups
// given can connect to path.
bool connectsAs(const std::string& path, std::vector<gid_t> groups) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(65534) != 0 ||
        ::setuid(65534) != 0) {
      ::_exit(2);
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ::_exit(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Only root and the socket's group may connect: another user is refused, a
// member of the group (here the engine's own, as no control group exists on a
// test machine unless the engine was installed) gets through.
TEST(Listener, OnlyTheOwnerAndItsGroupConnect) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec |
                                  fs::perms::group_exec);  // others may pass through
  std::string path = dir.listener("ctl.sock");
  auto l = listenLocal(path);
  ASSERT_TRUE(l.ok()) << l.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_FALSE(connectsAs(path, {}));
  EXPECT_TRUE(connectsAs(path, {st.st_gid}));
}
// A client that must reach the engine refuses a socket that another user made.
TEST(Listener, SystemServerDialChecksTheListeningUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);  // the other user makes its socket here
  const std::string ours = dir.listener("ours.sock"), theirs = dir.listener("theirs.sock");
  auto l = listenLocal(ours);
  ASSERT_TRUE(l.ok()) << l.error().message();
  EXPECT_TRUE(dialLocalSystemServer(ours).ok());

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, theirs.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
      ::_exit(3);
    }
    ::chmod(theirs.c_str(), 0666);
    char c = 1;
    if (::write(ready[1], &c, 1) != 1) ::_exit(4);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  auto impostor = dialLocalSystemServer(theirs);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_FALSE(impostor.ok());
  EXPECT_TRUE(impostor.error().is(ErrorKind::PermissionDenied)) << impostor.error().message();
}
#endif

TEST(Listener, ServesLocalUsersAndCloseStopsIt) {
  TempDir dir;
  std::string path = dir.listener("run/vantik/ctl.sock");  // parents are created
  auto l = listenLocal(path);
  ASSERT_TRUE(l.ok()) << l.error().message();
#ifndef _WIN32
  EXPECT_EQ(fs::status(path).type(), fs::file_type::socket);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::group_write);
#endif

  auto client = dialLocal(path);
  ASSERT_TRUE(client.ok()) << client.error().message();
  auto server = (*l)->accept();
  ASSERT_TRUE(server.ok()) << server.error().message();
  ASSERT_TRUE((*client)->write("ping").ok());
  EXPECT_EQ(readN(**server, 4), "ping");
  ASSERT_TRUE((*server)->write("pong").ok());
  EXPECT_EQ(readN(**client, 4), "pong");

  std::thread acceptor([&] {
    auto c = (*l)->accept();
    ASSERT_FALSE(c.ok());
    EXPECT_TRUE(c.error().is(ErrorKind::Closed)) << c.error().message();
  });
  std::this_thread::sleep_for(50ms);
  (*l)->close();
  acceptor.join();
  EXPECT_FALSE((*l)->accept().ok());
#ifndef _WIN32
  EXPECT_FALSE(fs::exists(path));
#endif
  EXPECT_FALSE(dialLocal(path).ok());
  // Connections accepted before keep working.
  ASSERT_TRUE((*client)->write("still").ok());
  EXPECT_EQ(readN(**server, 5), "still");
}

#ifndef _WIN32
// Socket files: Linux only (on Windows a pipe name that is taken is refused;
// win_pipe_test checks that).
TEST(Listener, ReplacesOnlyAStaleSocket) {
  TempDir dir;
  std::string first = dir / "first.sock";
  std::string path = dir / "ctl.sock";

  // A socket file that a live listener still serves is not taken over.
  auto live = listenLocal(first);
  ASSERT_TRUE(live.ok()) << live.error().message();
  fs::rename(first, path);
  auto taken = listenLocal(path);
  ASSERT_FALSE(taken.ok());
  EXPECT_NE(taken.error().message().find("in use"), std::string::npos) << taken.error().message();

  // Once nobody listens on it, it is stale and replaced.
  (*live)->close();
  EXPECT_TRUE(fs::exists(path));  // close removes only the path it created
  auto l = listenLocal(path);
  ASSERT_TRUE(l.ok()) << l.error().message();
  auto c = dialLocal(path);
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE((*l)->accept().ok());
}

TEST(Listener, RefusesAnythingButASocket) {
  TempDir dir;
  std::string target = dir / "target";
  std::ofstream(target) << "keep";
  std::string link = dir / "link.sock";
  fs::create_symlink(target, link);
  std::string dangling = dir / "dangling.sock";
  fs::create_symlink(dir / "nowhere", dangling);
  std::string plain = dir / "plain.sock";
  std::ofstream(plain) << "keep";

  for (const auto& path : {link, dangling, plain}) {
    auto l = listenLocal(path);
    EXPECT_FALSE(l.ok()) << path;
  }
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  EXPECT_EQ(fs::file_size(target), 4u);
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::others_write, fs::perms::none);
  EXPECT_EQ(fs::file_size(plain), 4u);
  EXPECT_FALSE(listenLocal(dir / std::string(200, 'n')).ok());
}
#endif

}  // namespace
}  // namespace vantik::platform
