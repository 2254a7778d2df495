// Worker threads that carry the network work; the program's own code runs on the main thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace keelpost::runtime {

class Runtime {
 public:
  // Starts `workers` threads (0 means one per logical processor, at least one).
  // Throws std::system_error when a thread cannot be started.
  explicit Runtime(unsigned workers = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Queues a job for a worker. Jobs must not throw.
  void spawn(std::function<void()> job);

  // Lets the workers finish their queued jobs, then joins them. Idempotent.
  void shutdown();

  // The runtime that the process built; the HTTP client runs its transfers there.
  // Throws std::logic_error when none exists.
  static Runtime& current();

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace keelpost::runtime
