// The hold on POSIX systems: a flock on the directory, or on a lock file where the directory
// cannot be read; never a lock file that is not a plain file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "os/directory_hold.hpp"
#include "scratch_directory.hpp"

namespace keelpost::directory_hold {
namespace {

namespace fs = std::filesystem;

// Works in the scratch directory, the hold's current directory.
class HoldTest : public testing::ScratchDirectory {
 protected:
  void SetUp() override {
    ScratchDirectory::SetUp();
    previous_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(previous_);
    ScratchDirectory::TearDown();
  }
  fs::path previous_;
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
