#include "os/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>

namespace keelpost::runtime {
namespace {
std::atomic<Runtime*> current_runtime{nullptr};
}

Runtime::Runtime(unsigned workers) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  limit_ = workers;
  workers_.reserve(workers);
  workers_.emplace_back([this] { work(); });
  idle_ = 1;
  Runtime* expected = nullptr;
  current_runtime.compare_exchange_strong(expected, this);
}

Runtime::~Runtime() {
  shutdown();
  Runtime* self = this;
  current_runtime.compare_exchange_strong(self, nullptr);
}

void Runtime::spawn(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) throw std::logic_error("runtime is shut down");
    jobs_.push_back(std::move(job));
    // Each idle worker takes one queued job; a job beyond them gets a worker of its own while
    // the limit allows.
    if (jobs_.size() > idle_ && workers_.size() < limit_) {
      try {
        workers_.emplace_back([this] { work(); });
        ++idle_;
      } catch (...) {
        jobs_.pop_back();
        throw;
      }
    }
  }
  wake_.notify_one();
}

void Runtime::shutdown() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // No worker is added once stopping_ is set, so the list no longer changes.
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

Runtime& Runtime::current() {
  Runtime* runtime = current_runtime.load();
  if (runtime == nullptr) throw std::logic_error("no runtime has been built");
  return *runtime;
}

void Runtime::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping, and nothing left to run
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    --idle_;
    lock.unlock();
    job();
    job = nullptr;  // what the job holds is released outside the lock
    lock.lock();
    ++idle_;
  }
}

}  // namespace keelpost::runtime
