// The room left on a volume, against what the standard library reads of the same volume.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "os/disk_space.hpp"

namespace keelpost::disk_space {
namespace {

namespace fs = std::filesystem;

class DiskSpaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A non-ASCII name, so that the query also proves the name's conversion where there is one.
    dir_ = fs::temp_directory_path() / fs::path(u8"keelpost-disk-space-\u00e9");
    fs::create_directories(dir_);
    previous_ = fs::current_path();
  }
  void TearDown() override {
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }

  // The name of a file in the directory, as the program passes names (UTF-8).
  std::string in_dir(const char* name) const {
    const std::u8string text = (dir_ / name).u8string();
    return std::string(text.begin(), text.end());
  }

  fs::path dir_;
  fs::path previous_;
};

TEST_F(DiskSpaceTest, TellsTheRoomOfTheVolumeThatWouldHoldTheFile) {
  // Other programs write meanwhile: the two readings agree to within what they may write.
  const std::int64_t slack = std::int64_t{64} << 20;
  const fs::space_info space = fs::space(dir_);
  const auto expected = static_cast<std::int64_t>(space.available);
  const auto absolute = volume_for(in_dir("not-there-yet"));
  ASSERT_TRUE(absolute) << absolute.error().reason;
  EXPECT_NEAR(static_cast<double>(absolute->available), static_cast<double>(expected), slack);
  EXPECT_EQ(absolute->size, space.capacity);
  // A bare name is in the current directory.
  fs::current_path(dir_);
  const auto bare = volume_for("not-there-yet");
  ASSERT_TRUE(bare) << bare.error().reason;
  EXPECT_NEAR(static_cast<double>(bare->available), static_cast<double>(expected), slack);
  EXPECT_EQ(bare->size, space.capacity);
}

TEST_F(DiskSpaceTest, AMissingDirectoryGivesTheSystemsReason) {
  const auto missing = volume_for(in_dir("missing/file"));
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().reason.empty());
}

}  // namespace
}  // namespace keelpost::disk_space
