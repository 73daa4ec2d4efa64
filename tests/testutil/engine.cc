#include "tests/testutil/engine.h"

#include <fstream>
#include <thread>

#include "platform/pipename.h"
#include "platform/stream.h"
#include "tests/testutil/iproute.h"
#include "tests/testutil/provider.h"
#include "tests/testutil/shell.h"

namespace vantik::testutil {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

JsonValue failure(const std::string& why) {
  JsonValue v = JsonValue::object();
  v.set("test_error", why);
  return v;
}

}  // namespace

EngineDriver::EngineDriver(const fs::path& binary, const fs::path& dir, const Provider& provider)
    : dir_(dir) {
  fs::create_directories(dir_);
  fs::copy_file(binary, dir_ / "vantik-engine", fs::copy_options::overwrite_existing);
  std::ofstream(dir_ / "signing-public-key.txt") << provider.publicKeyFile();
  proc_ = ChildProcess::spawn({(dir_ / "vantik-engine").string(), "debug"}, dir_ / "engine.out");
  ready_ = eventually([] { return platform::dialLocal(socketPath()).ok(); }, 10s, 20ms);
}

std::string EngineDriver::socketPath() { return platform::localPipePath("\\\\.\\pipe\\VantikVPN"); }

JsonValue EngineDriver::request(const JsonValue& req) {
  auto s = platform::dialLocal(socketPath());
  if (!s.ok()) return failure("dial: " + s.error().message());
  if (auto w = (*s)->write(writeJson(req) + "\n"); !w.ok()) return failure(w.error().message());
  (*s)->setReadDeadline(Clock::now() + 30s);
  std::string line;
  char buf[65536];
  while (line.find('\n') == std::string::npos) {
    auto n = (*s)->read(buf, sizeof buf);
    if (!n.ok()) return failure("read: " + n.error().message());
    line.append(buf, *n);
  }
  (*s)->close();
  auto v = parseJson(line);
  return v.ok() ? std::move(*v) : failure("reply: " + line);
}

JsonValue EngineDriver::command(const std::string& cmd) {
  JsonValue req = JsonValue::object();
  req.set("cmd", cmd);
  return request(req);
}

std::vector<std::string> EngineDriver::statesUntilSettled(JsonValue* last) {
  std::vector<std::string> seen;
  for (auto until = Clock::now() + 30s;;) {
    *last = command("status");
    const std::string state = str(*last, "state");
    if (seen.empty() || seen.back() != state) seen.push_back(state);
    if (state != "connecting" || Clock::now() > until) return seen;
    std::this_thread::sleep_for(10ms);
  }
}

std::string EngineDriver::log() const { return readFile(dir_ / "logs" / "engine.log"); }
std::string EngineDriver::output() const { return readFile(dir_ / "engine.out"); }

TaskCounts EngineDriver::settledCounts() const {
  TaskCounts c = counts();
  auto stableSince = Clock::now();
  for (auto until = Clock::now() + 5s; Clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    TaskCounts n = counts();
    if (n != c) {
      c = n;
      stableSince = Clock::now();
    } else if (Clock::now() - stableSince >= 300ms) {
      break;
    }
  }
  return c;
}

}  // namespace vantik::testutil
