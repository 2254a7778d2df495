#include "os/mapped_file.hpp"
#include "scratch_directory.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace keelpost::mapping {
namespace {

namespace fs = std::filesystem;

using MappedFileTest = testing::ScratchDirectory;

TEST_F(MappedFileTest, MapsTheBytesOfARegularFile) {
  std::string content(3 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  write("release.jar", content);
  auto mapped = MappedFile::open(at("release.jar"));
  ASSERT_TRUE(mapped) << describe(mapped.error());
  EXPECT_TRUE(std::string(mapped->bytes().begin(), mapped->bytes().end()) == content);

  // A move hands the mapping over; the bytes stay where they are.
  const char* where = mapped->bytes().data();
  MappedFile moved = std::move(*mapped);
  EXPECT_EQ(moved.bytes().data(), where);
  EXPECT_TRUE(mapped->bytes().empty());
  moved = MappedFile();
  EXPECT_TRUE(moved.bytes().empty());
}

TEST_F(MappedFileTest, AnEmptyFileHasNoBytes) {
  write("empty", "");
  auto mapped = MappedFile::open(at("empty"));
  ASSERT_TRUE(mapped) << describe(mapped.error());
  EXPECT_TRUE(mapped->bytes().empty());
}

TEST_F(MappedFileTest, OnlyARegularFileUnderItsOwnNameIsMapped) {
  write("file", "release");
  fs::create_symlink(at("file"), at("link"));
  fs::create_symlink(at("nowhere"), at("dangling"));
  fs::create_symlink("/dev/zero", at("device-link"));
  fs::create_directory(at("dir"));
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);  // opening it must not wait for a writer
  write("not-a-dir", "");
  struct Case {
    std::string path;
    Failure failure;
  };
  const Case cases[] = {
      {at("missing"), Failure::Missing},  {at("link"), Failure::Link},
      {at("dangling"), Failure::Link},    {at("device-link"), Failure::Link},
      {at("dir"), Failure::NotRegular},   {at("fifo"), Failure::NotRegular},
      {"/dev/zero", Failure::NotRegular}, {at("not-a-dir") + "/file", Failure::Unreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto mapped = MappedFile::open(c.path);
    ASSERT_FALSE(mapped);
    EXPECT_EQ(mapped.error().failure, c.failure) << describe(mapped.error());
  }
  EXPECT_EQ(describe(MappedFile::open(at("not-a-dir") + "/file").error()),
            "it cannot be read (Not a directory)");
}

}  // namespace
}  // namespace keelpost::mapping
