// The control pipe's listener on Windows: what clients and other processes see
// of the named pipe (settings, security descriptor, the name being taken).
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/stream.h"
#include "tests/testutil/paths.h"
#include "win_pipe_security.h"

namespace vantik::platform {
namespace {

std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }  // ASCII

std::string readLine(Stream& s) {
  std::string out;
  char c;
  while (out.empty() || out.back() != '\n') {
    auto r = s.read(&c, 1);
    if (!r.ok()) break;
    out.push_back(c);
  }
  return out;
}

TEST(WinPipe, SettingsSecurityAndExchange) {
  const std::string path = testutil::localListenerPath("", "settings");
  auto l = listenLocal(path);
  ASSERT_TRUE(l.ok()) << l.error().message();

  // A line each way over the pipe.
  auto client = dialLocal(path);
  ASSERT_TRUE(client.ok()) << client.error().message();
  auto server = (*l)->accept();
  ASSERT_TRUE(server.ok()) << server.error().message();
  ASSERT_TRUE((*client)->write("{\"cmd\":\"status\"}\n").ok());
  EXPECT_EQ(readLine(**server), "{\"cmd\":\"status\"}\n");
  ASSERT_TRUE((*server)->write("{\"ok\":true}\n").ok());
  EXPECT_EQ(readLine(**client), "{\"ok\":true}\n");

  // A second client, by hand, that may read the pipe's security descriptor.
  std::thread acceptor([&] { (void)(*l)->accept(); });
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int i = 0; i < 200 && h == INVALID_HANDLE_VALUE; ++i) {
    h = ::CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL, 0, nullptr,
                      OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) ::WaitNamedPipeW(wide(path).c_str(), 100);
  }
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << ::GetLastError();
  acceptor.join();

  // Byte mode, unlimited instances, 262144 bytes toward the client and 65536 toward the server.
  DWORD flags = 0, outSize = 0, inSize = 0, instances = 0;
  ASSERT_TRUE(::GetNamedPipeInfo(h, &flags, &outSize, &inSize, &instances));
  EXPECT_EQ(flags & PIPE_TYPE_MESSAGE, 0u);
  // Wine reports "unlimited" as ~0.
  EXPECT_TRUE(instances == PIPE_UNLIMITED_INSTANCES || instances == ~DWORD{0}) << instances;
  EXPECT_EQ(std::min(outSize, inSize), 65536u);
  EXPECT_EQ(std::max(outSize, inSize), 262144u);
  DWORD state = 0;
  ASSERT_TRUE(::GetNamedPipeHandleStateW(h, &state, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(state & PIPE_READMODE_MESSAGE, 0u);

  testutil::expectControlPipeSecurity(h);
  ::CloseHandle(h);
}

// A pipe name that is taken, by our own listener or by anyone else, is never
// shared: the listener refuses it, and takes it once it is free.
TEST(WinPipe, TakenNameIsRefused) {
  const std::string path = testutil::localListenerPath("", "taken");
  auto first = listenLocal(path);
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto second = listenLocal(path);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message().rfind("create pipe " + path + ": ", 0), 0u)
      << second.error().message();
  (*first)->close();
  auto again = listenLocal(path);
  ASSERT_TRUE(again.ok()) << again.error().message();
  (*again)->close();

  // Another server that came first (a squatter with a permissive pipe).
  const std::string squatted = testutil::localListenerPath("", "squatted");
  HANDLE squatter = ::CreateNamedPipeW(wide(squatted).c_str(), PIPE_ACCESS_DUPLEX,
                                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                       PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
  ASSERT_NE(squatter, INVALID_HANDLE_VALUE);
  auto refused = listenLocal(squatted);
  EXPECT_FALSE(refused.ok());
  ::CloseHandle(squatter);
}

// Any number of clients at once: each finds an instance, also while the
// listener is between two accepts.
TEST(WinPipe, ManyClientsAtOnce) {
  const std::string path = testutil::localListenerPath("", "many");
  auto l = listenLocal(path);
  ASSERT_TRUE(l.ok()) << l.error().message();
  constexpr int kClients = 16;
  std::vector<std::unique_ptr<Stream>> served;
  std::thread acceptor([&] {
    for (int i = 0; i < kClients; ++i) {
      auto s = (*l)->accept();
      if (!s.ok()) break;
      auto& conn = served.emplace_back(std::move(*s));
      std::string line = readLine(*conn);
      (void)conn->write("echo " + line);
    }
  });
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      auto c = dialLocal(path);
      if (!c.ok()) {
        ADD_FAILURE() << c.error().message();
        return;
      }
      std::string line = "client " + std::to_string(i) + "\n";
      if ((*c)->write(line).ok() && readLine(**c) == "echo " + line) ++good;
    });
  }
  for (auto& t : clients) t.join();
  (*l)->close();
  acceptor.join();
  EXPECT_EQ(good.load(), kClients);
}

}  // namespace
}  // namespace vantik::platform
