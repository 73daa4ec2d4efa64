#include "tests/testutil/ssserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace vantik::testutil {

bool waitForTcpPort(const std::string& addr, uint16_t port, std::chrono::milliseconds within) {
  auto end = std::chrono::steady_clock::now() + within;
  do {
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (addr.find(':') != std::string::npos) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      if (::inet_pton(AF_INET6, addr.c_str(), &a->sin6_addr) != 1) return false;
      len = sizeof(*a);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      if (::inet_pton(AF_INET, addr.c_str(), &a->sin_addr) != 1) return false;
      len = sizeof(*a);
    }
    int s = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool up = ::connect(s, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    ::close(s);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

ChildProcess startSsServer(const std::string& addr, uint16_t port, const std::string& method,
                           const std::string& password, const std::filesystem::path& logFile) {
  auto c = ChildProcess::spawn({"ss-server", "-s", addr, "-p", std::to_string(port), "-k", password,
                                "-m", method, "-u", "-t", "60", "--mtu", "9000"},
                               logFile);
  if (!waitForTcpPort(addr, port, std::chrono::seconds(5))) c.stop();
  return c;
}

}  // namespace vantik::testutil
