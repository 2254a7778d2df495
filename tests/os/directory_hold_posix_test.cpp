// The hold on POSIX systems: a flock on the directory, or on a lock file where the directory
// cannot be read; never a lock file that is not a plain file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "os/directory_hold.hpp"

namespace keelpost::directory_hold {
namespace {

namespace fs = std::filesystem;

class HoldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("keelpost-hold-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    previous_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }
  fs::path lock() const { return dir_ / "keelpost.lock"; }
  fs::path dir_, previous_;
};

TEST_F(HoldTest, OneHolderAtATimeWithoutAFile) {
  {
    const Hold first = Hold::take();
    ASSERT_EQ(first.outcome(), Outcome::Held) << first.reason();
    // A flock belongs to the open directory, so even this process cannot take it twice.
    EXPECT_EQ(Hold::take().outcome(), Outcome::HeldByAnother);
    EXPECT_TRUE(fs::is_empty(dir_));
  }
  EXPECT_EQ(Hold::take().outcome(), Outcome::Held);
}

}  // namespace
}  // namespace keelpost::directory_hold
