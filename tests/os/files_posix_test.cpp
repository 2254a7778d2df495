#include "os/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace keelpost::files {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("keelpost-files-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string at(const char* name) const { return (dir_ / name).string(); }
  void write(const char* name, const std::string& content) const {
    std::ofstream(at(name), std::ios::binary) << content;
  }
  fs::path dir_;
};

TEST_F(FilesTest, MetadataFollowsLinksAndCountsFailuresAsAbsent) {
  write("file", "12345");
  fs::create_symlink(at("file"), at("link"));
  fs::create_symlink(at("nowhere"), at("dangling"));
  fs::create_directory(at("dir"));

  ASSERT_TRUE(metadata(at("link")));
  EXPECT_EQ(metadata(at("link"))->length, 5u);
  EXPECT_FALSE(metadata(at("dangling")));
  EXPECT_FALSE(metadata(at("missing")));
  ASSERT_TRUE(metadata(at("dir")));
  EXPECT_TRUE(metadata(at("dir"))->is_directory);
}

TEST_F(FilesTest, LastWriteDropsTheFractionOfASecond) {
  write("file", "x");
  // 2023-10-06 14:05:09.999999999 UTC
  const timespec times[2] = {{1696601109, 999999999}, {1696601109, 999999999}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("file").c_str(), times, 0), 0);
  EXPECT_EQ(metadata(at("file"))->last_write,
            std::chrono::sys_seconds(std::chrono::seconds(1696601109)));
}

TEST_F(FilesTest, RemoveFileNeverRemovesADirectory) {
  fs::create_directory(at("id_rsa"));
  write("file", "x");
  EXPECT_FALSE(remove_file(at("id_rsa")));
  EXPECT_TRUE(fs::is_directory(at("id_rsa")));
  EXPECT_TRUE(remove_file(at("file")));
  EXPECT_FALSE(fs::exists(at("file")));
  EXPECT_FALSE(remove_file(at("file")));
}

TEST_F(FilesTest, RenameReplacesTheTarget) {
  write("new", "new content");
  write("old", "old");
  EXPECT_TRUE(rename_replace(at("new"), at("old")));
  EXPECT_EQ(*read_whole(at("old")), "new content");
  EXPECT_FALSE(fs::exists(at("new")));
  EXPECT_FALSE(rename_replace(at("new"), at("old")));
  write("new", "x");
  EXPECT_FALSE(rename_replace(at("new"), at("missing-dir/old")));
  EXPECT_TRUE(fs::exists(at("new")));
}

TEST_F(FilesTest, ReadWholeFailsOnMissingFilesAndDirectories) {
  write("empty", "");
  EXPECT_EQ(read_whole(at("empty")), std::string());
  EXPECT_FALSE(read_whole(at("missing")));
  fs::create_directory(at("dir"));
  EXPECT_FALSE(read_whole(at("dir")));
}

TEST_F(FilesTest, AppendKeepsExistingContent) {
  write("target", "head");
  auto file = File::open_append(at("target"));
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->seek(4));
  char buffer[4];
  ASSERT_EQ(file->read_at(0, buffer), 4u);
  EXPECT_EQ(std::string(buffer, 4), "head");
  ASSERT_TRUE(file->write_all(std::string_view("-tail")));
  ASSERT_TRUE(file->sync());
  file->close();
  EXPECT_EQ(*read_whole(at("target")), "head-tail");

  auto created = File::create(at("target"));
  ASSERT_TRUE(created);
  created->close();
  EXPECT_EQ(*read_whole(at("target")), "");
  EXPECT_FALSE(File::create(at("missing-dir/file")));
  EXPECT_FALSE(File::open_append(at("missing")));
}

// The descriptors this process holds open.
std::size_t open_descriptors() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

TEST_F(FilesTest, MovesHandTheFileOverAndCloseTheOneTheyReplace) {
  auto first = File::create(at("first"));
  auto second = File::create(at("second"));
  ASSERT_TRUE(first && second);
  const std::size_t open = open_descriptors();
  File held = std::move(*first);
  EXPECT_FALSE(first->is_open());
  EXPECT_TRUE(held.is_open());
  EXPECT_EQ(open_descriptors(), open);
  held = std::move(*second);
  EXPECT_FALSE(second->is_open());
  EXPECT_EQ(open_descriptors(), open - 1);
  ASSERT_TRUE(held.write_all(std::string_view("b")));
  held.close();
  EXPECT_FALSE(held.is_open());
  EXPECT_EQ(open_descriptors(), open - 2);
  EXPECT_EQ(*read_whole(at("second")), "b");
}

TEST(FinalComponent, NamesTheLastDirectory) {
  EXPECT_EQ(final_component("/srv/app/updater"), "updater");
  EXPECT_EQ(final_component("/srv/app/updater/"), "updater");
  EXPECT_EQ(final_component("/updater "), "updater ");
  EXPECT_EQ(final_component("/"), std::nullopt);
  EXPECT_EQ(final_component("//"), std::nullopt);
}

}  // namespace
}  // namespace keelpost::files
