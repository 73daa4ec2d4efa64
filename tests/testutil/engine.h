// The engine executable as a user meets it: installed in a folder of its own
// beside the provider's public key, started with "debug", and driven over its
// control socket one request per connection. Linux only (the socket path
// below /run; run it in the namespaces of netns.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "tests/testutil/child.h"

namespace vantik::testutil {

class Provider;

class EngineDriver {
 public:
  // Copies binary to dir/vantik-engine, writes the provider's key beside it,
  // starts it (output to dir/engine.out) and waits up to 10 s for its socket.
  EngineDriver(const std::filesystem::path& binary, const std::filesystem::path& dir,
               const Provider& provider);
  // Kills the engine.
  ~EngineDriver() = default;

  bool ready() const { return ready_; }
  int64_t pid() const { return proc_.pid(); }

  // One request line and its reply on a connection of its own; a reply the
  // driver could not get is an object with "test_error".
  JsonValue request(const JsonValue& req);
  JsonValue command(const std::string& cmd);

  // "status" until the state is no longer "connecting" (at most 30 s): the
  // states seen in order, and the last reply.
  std::vector<std::string> statesUntilSettled(JsonValue* last);

  // The engine log beside the executable, and its standard output and error.
  std::string log() const;
  std::string output() const;
  std::string diagnostics() const {
    return "engine log:\n" + log() + "\nengine output:\n" + output();
  }

  // Threads and descriptors of the engine process: now; once they have held
  // still for 300 ms (at most 5 s); as soon as they satisfy ok (at most 10 s).
  TaskCounts counts() const { return taskCounts(pid()); }
  TaskCounts settledCounts() const;
  template <class Pred>
  TaskCounts countsUntil(Pred ok) const {
    TaskCounts c = counts();
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !ok(c) && std::chrono::steady_clock::now() < until; c = counts()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return c;
  }
  TaskCounts countsReaching(const TaskCounts& want) const {
    return countsUntil([&](const TaskCounts& c) { return c == want; });
  }

  // The control socket's path.
  static std::string socketPath();

 private:
  std::filesystem::path dir_;
  ChildProcess proc_;
  bool ready_ = false;
};

}  // namespace vantik::testutil
