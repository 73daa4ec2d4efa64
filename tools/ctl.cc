#include "tools/ctl.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "base/context.h"
#include "platform/pipename.h"
#include "platform/stream.h"

namespace vantik {
namespace {

constexpr const char* kUsage =
    "usage: vantik-ctl [--pipe PATH] REQUEST\n"
    "  sends one JSON request line to the engine and prints the reply, e.g.\n"
    "  vantik-ctl '{\"cmd\":\"status\"}'\n";

int fail(std::string_view what) {
  std::fprintf(stderr, "vantik-ctl: %.*s\n", static_cast<int>(what.size()), what.data());
  return 1;
}

}  // namespace

int ctlMain(int argc, char** argv) {
  std::string path = platform::localPipePath("\\\\.\\pipe\\VantikVPN");
  int i = 1;
  if (i + 1 < argc && std::string_view(argv[i]) == "--pipe") {
    path = argv[i + 1];
    i += 2;
  }
  if (i + 1 != argc) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string line = argv[i];
  if (line.find('\n') != std::string::npos) return fail("the request must be one line");
  line.push_back('\n');

  // Nothing goes to a pipe that another user may have made in the engine's place.
  auto conn = platform::dialLocalSystemServer(path);
  if (!conn.ok()) return fail(path + ": " + conn.error().message());
  auto& s = **conn;
  if (auto w = s.write(line); !w.ok()) return fail(w.error().message());
  s.setReadDeadline(Clock::now() + std::chrono::seconds(30));

  std::string reply;
  char buf[4096];
  while (reply.find('\n') == std::string::npos) {
    auto n = s.read(buf, sizeof buf);
    if (!n.ok()) {
      if (n.error().is(ErrorKind::Eof))
        return fail("the engine closed the connection without a reply");
      return fail(n.error().message());
    }
    reply.append(buf, *n);
  }
  reply.resize(reply.find('\n') + 1);
  std::fwrite(reply.data(), 1, reply.size(), stdout);
  s.close();
  return 0;
}

}  // namespace vantik
