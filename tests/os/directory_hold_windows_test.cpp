// The hold on Windows: a lock file created new, never opened through what stands under its name.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "os/directory_hold.hpp"

namespace keelpost::directory_hold {
namespace {

namespace fs = std::filesystem;

class HoldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / (L"keelpost-hold-" + std::to_wstring(GetCurrentProcessId()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ASSERT_TRUE(SetCurrentDirectoryW(dir_.c_str()));
  }
  void TearDown() override {
    SetCurrentDirectoryW(fs::temp_directory_path().c_str());
    fs::remove_all(dir_);
  }
  fs::path lock() const { return dir_ / L"keelpost.lock"; }
  fs::path dir_;
};

TEST_F(HoldTest, OneHolderAtATimeAndNothingLeftAfterIt) {
  {
    const Hold first = Hold::take();
    ASSERT_EQ(first.outcome(), Outcome::Held) << first.reason();
    EXPECT_TRUE(fs::exists(lock()));
    EXPECT_EQ(Hold::take().outcome(), Outcome::HeldByAnother);
    EXPECT_TRUE(fs::exists(lock()));
  }
  EXPECT_FALSE(fs::exists(lock()));
  EXPECT_EQ(Hold::take().outcome(), Outcome::Held);
}

TEST_F(HoldTest, APlainLeftoverIsReplaced) {
  const HANDLE h = CreateFileW(lock().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  {
    const Hold hold = Hold::take();
    EXPECT_EQ(hold.outcome(), Outcome::Held) << hold.reason();
  }
  EXPECT_FALSE(fs::exists(lock()));
}

TEST_F(HoldTest, ADirectoryOfThatNameIsLeftAsItIs) {
  fs::create_directory(lock());
  std::ofstream(lock() / L"inside") << "kept";
  EXPECT_EQ(Hold::take().outcome(), Outcome::NotPlainFile);
  EXPECT_TRUE(fs::exists(lock() / L"inside"));
}

}  // namespace
}  // namespace keelpost::directory_hold
