// The Linux socket owner lookup against live sockets: this process's own TCP
// connection and UDP socket, and a dual-stack UDP socket of another program
// looked up by its IPv4 end.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/sockowner.h"

namespace vantik::platform {
namespace {

std::string selfExe() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf));
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

uint16_t localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

TEST(SocketOwner, OwnTcpConnectionAndUdpSocket) {
  const IPAddr lo = mustParseAddr("127.0.0.1");
  int server = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(server, 1), 0);
  a.sin_port = htons(localPort(server));
  int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  int accepted = accept(server, nullptr, nullptr);

  auto tcp = socketOwnerPath(SockProto::Tcp, lo, localPort(client), lo, localPort(server));
  ASSERT_TRUE(tcp.ok()) << tcp.error().message();
  EXPECT_EQ(*tcp, selfExe());
  // The same ends toward another remote port belong to no connection.
  auto none = socketOwnerPath(SockProto::Tcp, lo, localPort(client), lo, 1);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().is(ErrorKind::NotFound));

  int udp = socket(AF_INET, SOCK_DGRAM, 0);
  a.sin_port = 0;
  ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  auto u = socketOwnerPath(SockProto::Udp, lo, localPort(udp), mustParseAddr("192.0.2.1"), 53);
  ASSERT_TRUE(u.ok()) << u.error().message();
  EXPECT_EQ(*u, selfExe());
  for (int fd : {server, client, accepted, udp}) close(fd);
}

TEST(SocketOwner, AnotherProgramsDualStackSocket) {
  // python3 binds a dual-stack wildcard UDP socket, reports its port and pid,
  // and waits (at most 30 s) to be ended.
  FILE* p = popen(
      "exec python3 -c 'import socket,os,time\n"
      "s=socket.socket(socket.AF_INET6,socket.SOCK_DGRAM)\n"
      "s.setsockopt(socket.IPPROTO_IPV6,socket.IPV6_V6ONLY,0)\n"
      "s.bind((\"::\",0))\n"
      "print(s.getsockname()[1],os.getpid(),flush=True)\n"
      "time.sleep(30)'",
      "r");
  ASSERT_NE(p, nullptr);
  unsigned port = 0;
  int pid = 0;
  ASSERT_EQ(fscanf(p, "%u %d", &port, &pid), 2);
  char exe[PATH_MAX];
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof(exe));
  ASSERT_GT(n, 0);
  auto u = socketOwnerPath(SockProto::Udp, mustParseAddr("127.0.0.1"), static_cast<uint16_t>(port),
                           mustParseAddr("192.0.2.1"), 53);
  kill(pid, SIGTERM);
  pclose(p);
  ASSERT_TRUE(u.ok()) << u.error().message();
  EXPECT_EQ(*u, std::string(exe, static_cast<size_t>(n)));
  EXPECT_NE(*u, selfExe());
}

}  // namespace
}  // namespace vantik::platform
