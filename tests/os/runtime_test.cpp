#include "os/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace keelpost::runtime {
namespace {

using namespace std::chrono_literals;

// Jobs that hold their worker until the test lets them go, and count how many have started.
class Gate {
 public:
  std::function<void()> job() {
    return [this] {
      std::unique_lock lock(mutex_);
      ++started_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_ > 0; });
      --released_;
      ++ended_;
      changed_.notify_all();
    };
  }
  // Whether `count` jobs have started within `limit`.
  bool started(int count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return started_ >= count; });
  }
  bool ended(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return ended_ >= count; });
  }
  void release(int count) {
    std::lock_guard lock(mutex_);
    released_ += count;
    changed_.notify_all();
  }
  // Lets every job go when the test ends, failed or not, so that the runtime can shut down.
  struct ReleaseAll {
    Gate& gate;
    ~ReleaseAll() { gate.release(1000); }
  };

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int started_ = 0;
  int released_ = 0;
  int ended_ = 0;
};

// Workers start as jobs need them, up to the limit and no further: jobs beyond it wait for a
// worker to come free, and shutting down runs what is still queued.
TEST(Runtime, RunsAsManyJobsAtOnceAsItsLimit) {
  Gate gate;
  Runtime runtime(3);
  Gate::ReleaseAll at_end{gate};
  for (int i = 0; i < 5; ++i) runtime.spawn(gate.job());
  ASSERT_TRUE(gate.started(3)) << "three jobs should run at once";
  EXPECT_FALSE(gate.started(4, 50ms)) << "a fourth job ran beside three";
  gate.release(1);
  ASSERT_TRUE(gate.started(4)) << "a freed worker should take a queued job";
  gate.release(4);
  runtime.shutdown();
  EXPECT_TRUE(gate.ended(5));
}

TEST(Runtime, OneWorkerCarriesJobsInTurn) {
  Gate gate;
  Runtime runtime(1);
  Gate::ReleaseAll at_end{gate};
  runtime.spawn(gate.job());
  runtime.spawn(gate.job());
  ASSERT_TRUE(gate.started(1));
  EXPECT_FALSE(gate.started(2, 50ms));
  gate.release(2);
  EXPECT_TRUE(gate.ended(2));
}

TEST(Runtime, RefusesJobsOnceShutDown) {
  Runtime runtime(2);
  runtime.shutdown();
  EXPECT_THROW(runtime.spawn([] {}), std::logic_error);
}

}  // namespace
}  // namespace keelpost::runtime
