// Worker threads that carry the network work; the program's own code runs on the main thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace keelpost::runtime {

// A pool of up to `workers` threads. One starts with the runtime; the others start only when a
// job finds every running worker busy, so a run that makes one request at a time (the most this
// program makes) starts one thread, not one per processor.
class Runtime {
 public:
  // Allows `workers` threads (0 means one per logical processor, at least one) and starts the
  // first. Throws std::system_error when it cannot be started.
  explicit Runtime(unsigned workers = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Queues a job for a worker, starting another worker when none is idle and fewer than the
  // limit run. Jobs must not throw. Throws std::system_error when the job found no idle worker
  // and no other could be started (it is then not queued).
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
  std::size_t limit_ = 1;
  std::size_t idle_ = 0;  // workers not running a job (those just started included)
  std::vector<std::thread> workers_;
};

}  // namespace keelpost::runtime
