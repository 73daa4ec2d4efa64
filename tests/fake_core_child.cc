// A stand-in for the engine's core child, started by corechild_test in place
// of the engine's own executable: `fake_core_child core <mode> [socket path]`.
// Most modes script the parent/child protocol by hand; the "real" modes run
// the real child (runCoreChild) on a fake proxy core.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "engine/corechild.h"
#include "fake_core.h"

namespace {

void say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The document line, line feed included; empty at the end of input.
std::string readLine() {
  std::string line;
  int c;
  while ((c = std::getchar()) != EOF) {
    line.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  return line;
}

void waitForEndOfInput() {
  char buf[4096];
  while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
  }
}

[[noreturn]] void sleepForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

int realChild(vantik::proxycore::Core& core) {
  auto r = vantik::runCoreChild(core);
  // Only a document that cannot be read comes back here.
  std::fprintf(stderr, "%s\n", r.ok() ? "returned" : r.error().message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || std::string_view(argv[1]) != "core") return 2;
  const std::string_view mode = argv[2];
  const std::string arg = argc > 3 ? argv[3] : "";

  if (mode == "hang") sleepForever();  // never reads its input
  if (mode == "exit-unread") {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return 1;
  }
  if (mode == "real" || mode == "real-multiline") {
    vantik::testing::FakeCore core;
    core.probePath = arg;
    if (mode == "real-multiline") {
      core.load = [](std::string_view) -> vantik::Result<vantik::proxycore::Config> {
        return vantik::Error("first line\nsecond line");
      };
    }
    return realChild(core);
  }
  if (mode == "real-product") return realChild(vantik::proxycore::productCore());

  const std::string doc = readLine();
  if (mode == "ready") {
    say("got " + std::to_string(doc.size()) + " bytes: " + doc);
    say("\n   \nstarting\n");
    say("READY\n");
    say("READY\nafter ready\n");
    waitForEndOfInput();
    return 0;
  }
  if (mode == "fds") {
    // Descriptors beyond the standard three, except the listing's own.
    std::string line = "fds:";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      std::string name = e.path().filename().string();
      if (name == "0" || name == "1" || name == "2") continue;
      std::string target = std::filesystem::read_symlink(e.path(), ec).string();
      if (target.starts_with("/proc/")) continue;
      line += " " + name + "=" + target;
    }
    say(line + "\nREADY\n");
    waitForEndOfInput();
    return 0;
  }
  if (mode == "ready-crlf") {
    say("  READY \r\n");
    waitForEndOfInput();
    return 0;
  }
  if (mode == "ready-ignore-eof") {
    say("READY\n");
    sleepForever();
  }
  if (mode == "stderr") {
    std::fputs("warn one\r\n\r\n   warn two  \n", stderr);
    std::fflush(stderr);
    say("READY\n");
    waitForEndOfInput();
    // After the lifeline ended: more than the pipe holds, so that the relaying
    // is still busy when the process has ended.
    for (int i = 0; i < 2000; ++i) std::fprintf(stderr, "noise %d\n", i);
    std::fputs("bye from stderr\r\n", stderr);
    return 0;
  }
  if (mode == "error") {
    say("ERROR Couldn't create the VPN adapter: multi word message\n");
    return 1;
  }
  if (mode == "error-crlf") {
    say("\t ERROR bad thing \r\n");
    return 1;
  }
  if (mode == "error-alone") {
    say("ERROR\n");
    return 1;
  }
  if (mode == "read-exit") return 1;
#ifdef _WIN32
  if (mode == "crash") std::_Exit(255);  // ends at once, as a killed process
#else
  if (mode == "crash") std::raise(SIGKILL);
#endif
  if (mode == "probing") sleepForever();  // read its document, never answers
  return 2;
}
