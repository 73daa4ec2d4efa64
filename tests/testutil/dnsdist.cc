#include "tests/testutil/dnsdist.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "tests/testutil/shell.h"

namespace vantik::testutil {

bool portOpen(const std::string& ip, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

std::string startDnsdist(const std::string& dir, const std::string& name, const std::string& config,
                         const std::vector<std::string>& ready, ChildProcess* out, Duration limit) {
  const std::string conf = dir + "/" + name + ".conf", log = dir + "/" + name + ".log";
  std::ofstream(conf) << config;
  *out = ChildProcess::spawn({"dnsdist", "--supervised", "--disable-syslog", "-C", conf}, log);
  auto allOpen = [&] {
    for (const auto& ep : ready) {
      const size_t colon = ep.rfind(':');
      if (!portOpen(ep.substr(0, colon), static_cast<uint16_t>(std::stoi(ep.substr(colon + 1))))) {
        return false;
      }
    }
    return true;
  };
  if (!eventually(allOpen, limit, std::chrono::milliseconds(50))) {
    return "dnsdist did not start: " + readFile(log);
  }
  return "";
}

std::string dnsdistZeroIdRule(const std::string& selector) {
  return "local ffi = require('ffi')\n"
         "function zeroID(dq)\n"
         "  local h = ffi.cast('const uint8_t*', ffi.C.dnsdist_ffi_dnsquestion_get_header(dq))\n"
         "  if h[0] ~= 0 or h[1] ~= 0 then return DNSAction.Refused end\n"
         "  return DNSAction.None\n"
         "end\n"
         "addAction(" +
         selector + ", LuaFFIAction(zeroID))\n";
}

SilentServer::SilentServer(const std::string& ip) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  socklen_t l = sizeof sa;
  ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &l) == 0;
  port_ = ntohs(sa.sin_port);
}

SilentServer::~SilentServer() { ::close(fd_); }

}  // namespace vantik::testutil
