// The read-only mapping on Windows, against the real system calls.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "os/mapped_file.hpp"
#include "scratch_directory_windows.hpp"
#include "text/utf16_windows.hpp"

namespace keelpost::mapping {
namespace {

namespace fs = std::filesystem;

class MappedFileTest : public testing::WindowsScratchDirectory {
 protected:
  // Whether another process could open the file for writing now.
  bool writable(const wchar_t* name) const {
    const HANDLE h = CreateFileW((dir_ / name).c_str(), GENERIC_WRITE, kShareAll, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
  }
  static constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
};

TEST_F(MappedFileTest, MapsTheBytesOfARegularFileAndKeepsWritersOut) {
  std::string content(3 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  write(L"release.jar", content);
  {
    auto mapped = MappedFile::open(at(L"release.jar"));
    ASSERT_TRUE(mapped) << describe(mapped.error());
    EXPECT_TRUE(std::string(mapped->bytes().begin(), mapped->bytes().end()) == content);
    EXPECT_FALSE(writable(L"release.jar"));
    // Another reader is welcome.
    auto again = MappedFile::open(at(L"release.jar"));
    ASSERT_TRUE(again) << describe(again.error());
    MappedFile moved = std::move(*mapped);
    EXPECT_EQ(moved.bytes().size(), content.size());
    EXPECT_TRUE(mapped->bytes().empty());
  }
  EXPECT_TRUE(writable(L"release.jar"));  // every handle went with the mappings
}

TEST_F(MappedFileTest, AnEmptyFileHasNoBytes) {
  write(L"empty", "");
  auto mapped = MappedFile::open(at(L"empty"));
  ASSERT_TRUE(mapped) << describe(mapped.error());
  EXPECT_TRUE(mapped->bytes().empty());
}

TEST_F(MappedFileTest, OnlyARegularFileIsMapped) {
  fs::create_directory(dir_ / L"dir");
  struct Case {
    std::string path;
    Failure failure;
  };
  const Case cases[] = {
      {at(L"missing"), Failure::Missing},
      {at(L"missing-dir\\file"), Failure::Missing},
      {at(L"dir"), Failure::NotRegular},
      {"\xff\xfe", Failure::Unreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto mapped = MappedFile::open(c.path);
    ASSERT_FALSE(mapped);
    EXPECT_EQ(mapped.error().failure, c.failure) << describe(mapped.error());
  }
  // A device is never mapped: Windows opens it and the type check refuses it, Wine 8 refuses to
  // open it with these flags at all.
  const auto device = MappedFile::open("NUL");
  ASSERT_FALSE(device);
  EXPECT_TRUE(device.error().failure == Failure::NotRegular ||
              device.error().failure == Failure::Unreadable)
      << describe(device.error());
}

TEST_F(MappedFileTest, ALinkIsRefusedNotFollowed) {
  write(L"target", "release");
  if (const auto why_not = symbolic_link(L"link", L"target")) GTEST_SKIP() << *why_not;
  const auto mapped = MappedFile::open(at(L"link"));
  ASSERT_FALSE(mapped);
  EXPECT_EQ(mapped.error().failure, Failure::Link);
}

}  // namespace
}  // namespace keelpost::mapping
