// The hold on Windows: a lock file created new, never opened through what stands under its name.
#include <windows.h>
// after windows.h
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "os/directory_hold.hpp"

namespace keelpost::directory_hold {
namespace {

namespace fs = std::filesystem;

// The SID of the account this test runs as, in its string form; empty if it cannot be read.
std::wstring current_user_sid() {
  HANDLE token = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) == 0) return {};
  DWORD needed = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
  std::vector<unsigned char> buffer(needed);
  std::wstring text;
  if (needed > 0 && GetTokenInformation(token, TokenUser, buffer.data(), needed, &needed) != 0) {
    LPWSTR sid = nullptr;
    if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
      text = sid;
      LocalFree(sid);
    }
  }
  CloseHandle(token);
  return text;
}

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
    const Hold first = Hold::take("keelpost.lock");
    ASSERT_EQ(first.outcome(), Outcome::Held) << first.reason();
    EXPECT_TRUE(fs::exists(lock()));
    EXPECT_EQ(Hold::take("keelpost.lock").outcome(), Outcome::HeldByAnother);
    EXPECT_TRUE(fs::exists(lock()));
  }
  EXPECT_FALSE(fs::exists(lock()));
  EXPECT_EQ(Hold::take("keelpost.lock").outcome(), Outcome::Held);
}

// A lock file that outlives its run (the system went down) must not be one that the directory's
// readers can open and keep, to stop every later run: its access list grants nothing to anyone
// but its owner, SYSTEM and the administrators. (Wine keeps of an access list only what a Unix
// mode can say, and reads it back as the owner's SID and SYSTEM; Windows keeps it as given, with
// owner rights in place of the owner's SID. Neither may grant Everyone or the users.)
TEST_F(HoldTest, TheLockFileIsOpenOnlyToItsOwnerSystemAndAdministrators) {
  const Hold hold = Hold::take("keelpost.lock");
  ASSERT_EQ(hold.outcome(), Outcome::Held) << hold.reason();
  DWORD needed = 0;
  GetFileSecurityW(lock().c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
  ASSERT_GT(needed, 0u);
  std::vector<unsigned char> buffer(needed);
  auto* descriptor = reinterpret_cast<PSECURITY_DESCRIPTOR>(buffer.data());
  ASSERT_TRUE(
      GetFileSecurityW(lock().c_str(), DACL_SECURITY_INFORMATION, descriptor, needed, &needed));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
  // No access list at all would let everyone in.
  ASSERT_TRUE(present && dacl != nullptr);
  ASSERT_GT(dacl->AceCount, 0u);
  const std::wstring owner = current_user_sid();
  ASSERT_FALSE(owner.empty());
  const std::set<std::wstring> allowed{L"S-1-3-4", L"S-1-5-18", L"S-1-5-32-544", owner};
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;  // a denial grants nothing
    LPWSTR sid = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &sid));
    const std::wstring trustee(sid);
    LocalFree(sid);
    EXPECT_TRUE(allowed.contains(trustee)) << "the lock file grants access to " << trustee.c_str();
  }
}

TEST_F(HoldTest, APlainLeftoverIsReplaced) {
  const HANDLE h = CreateFileW(lock().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  {
    const Hold hold = Hold::take("keelpost.lock");
    EXPECT_EQ(hold.outcome(), Outcome::Held) << hold.reason();
  }
  EXPECT_FALSE(fs::exists(lock()));
}

TEST_F(HoldTest, ADirectoryOfThatNameIsLeftAsItIs) {
  fs::create_directory(lock());
  std::ofstream(lock() / L"inside") << "kept";
  EXPECT_EQ(Hold::take("keelpost.lock").outcome(), Outcome::NotPlainFile);
  EXPECT_TRUE(fs::exists(lock() / L"inside"));
}

}  // namespace
}  // namespace keelpost::directory_hold
