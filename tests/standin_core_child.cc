// A stand-in for the engine's core child in startcore_test:
// `standin_core_child core <mode> <record file> [trigger file]`. It reads the
// document line, appends it to the record file, and then, by mode:
//   ok    creates the TUN adapter named by the document's tunnel inbound,
//         prints READY and waits for the end of its input; then closes the
//         adapter, records "exit" and exits 0;
//   die   like ok, but also ends (exit 3, adapter closed) once the trigger
//         file exists;
//   busy  prints "ERROR Couldn't create the VPN adapter: busy" and exits 1;
//   probe prints "ERROR The VPN server isn't answering." and exits 1.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "base/json.h"
#include "platform/tun.h"

namespace {

void say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string readLine() {
  std::string line;
  int c;
  while ((c = std::getchar()) != EOF && c != '\n') line.push_back(static_cast<char>(c));
  return line;
}

void record(const std::string& path, const std::string& line) {
  std::ofstream f(path, std::ios::app);
  f << line << "\n";
}

// The friendly name in the "tun" inbound's settings, or empty.
std::string adapterName(const std::string& doc) {
  auto v = vantik::parseJson(doc);
  if (!v.ok()) return "";
  const vantik::JsonValue* inbounds = v->find("inbounds");
  if (inbounds == nullptr || !inbounds->isArray()) return "";
  for (const auto& in : inbounds->asArray()) {
    const vantik::JsonValue* tag = in.find("tag");
    const vantik::JsonValue* settings = in.find("settings");
    if (tag == nullptr || !tag->isString() || tag->asString() != "tun" || settings == nullptr) {
      continue;
    }
    const vantik::JsonValue* name = settings->find("name");
    if (name != nullptr && name->isString()) return name->asString();
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::string_view(argv[1]) != "core") return 2;
  const std::string_view mode = argv[2];
  const std::string recordPath = argv[3];
  const std::string trigger = argc > 4 ? argv[4] : "";

  const std::string doc = readLine();
  record(recordPath, doc);
  if (mode == "busy") {
    say("ERROR Couldn't create the VPN adapter: busy\n");
    return 1;
  }
  if (mode == "probe") {
    say("ERROR The VPN server isn't answering.\n");
    return 1;
  }
  const std::string name = adapterName(doc);
  auto adapter = vantik::platform::createTunAdapter(name, "Vantik", vantik::platform::Guid{});
  if (!adapter.ok()) {
    say("ERROR Couldn't create the VPN adapter: " + adapter.error().message() + "\n");
    return 1;
  }
  say("READY\n");

  std::atomic<bool> eof{false};
  std::thread reader([&] {
    char buf[4096];
    while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
    }
    eof = true;
  });
  int code = 0;
  for (;;) {
    if (eof) break;
    if (mode == "die" && !trigger.empty() && std::filesystem::exists(trigger)) {
      code = 3;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  (*adapter)->close();
  record(recordPath, code == 0 ? "exit" : "died");
  if (code != 0) {
    std::fflush(stdout);  // not stdin: the reader holds its lock
    std::_Exit(code);     // the reader still waits on the input
  }
  reader.join();
  return 0;
}
