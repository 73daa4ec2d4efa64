// A few threads for the core's blocking work (the process lookup of a flow,
// the resolver's exchanges), so that the loop never waits on it.
//
// Threads: run() and stop() from any thread. Jobs run in the order given, on
// any of the threads; a job still queued when stop() runs is dropped
// (destroyed on the thread calling stop). Errors: none.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vantik::proxycore {

class Workers {
 public:
  explicit Workers(size_t threads);
  ~Workers() { stop(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Queues job; after stop() it is dropped.
  void run(std::function<void()> job);
  // Drops what is queued and waits for the running jobs to end. Idempotent.
  void stop();

 private:
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace vantik::proxycore
