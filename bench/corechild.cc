#include "bench/corechild.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "tests/testutil/child.h"
#include "tests/testutil/shell.h"

namespace vantik {

bool CoreChild::start(const std::string& engine, const std::string& document,
                      const std::string& logFile) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return false;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return false;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    int err = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (err >= 0) ::dup2(err, 2);
    ::execl(engine.c_str(), engine.c_str(), "core", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  stdin_ = in[1];
  if (pid_ < 0) {
    ::close(out[0]);
    return false;
  }
  const std::string line = document + "\n";
  if (::write(stdin_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    ::close(out[0]);
    return false;
  }
  std::string got;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') got += c;
  ::close(out[0]);
  verdict_ = got;
  return got == "READY";
}

CoreChild::~CoreChild() {
  if (stdin_ >= 0) ::close(stdin_);  // the child ends at the end of its input
  if (pid_ > 0) testutil::stopProcess(pid_);
}

Cpu processCpu(int64_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {utime / hz, stime / hz};
}

bool routeIntoTunnel(const std::string& destination) {
  return testutil::run(
             "d=$(ip -o link | sed -n 's/^[0-9]*: \\(vantik[0-9a-f]*\\)[:@].*/\\1/p');"
             " ip addr replace 10.200.0.2/32 dev $d && ip link set $d up &&"
             " ip route replace " +
             destination + "/32 dev $d src 10.200.0.2")
             .status == 0;
}

}  // namespace vantik
