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
#include <thread>
#include <vector>

#include "base/threadsafety.h"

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

  Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace vantik::proxycore
