#include "os/files.hpp"
#include "scratch_directory.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace keelpost::files {
namespace {

namespace fs = std::filesystem;

using FilesTest = testing::ScratchDirectory;

TEST_F(FilesTest, MetadataFollowsLinksAndCountsFailuresAsAbsent) {
  write("file", "12345");
  fs::create_symlink(at("file"), at("link"));
  fs::create_symlink(at("nowhere"), at("dangling"));
  fs::create_directory(at("dir"));

  ASSERT_TRUE(metadata(at("link")));
  EXPECT_EQ(metadata(at("link"))->length, 5u);
  EXPECT_FALSE(metadata(at("dangling")));
  EXPECT_FALSE(metadata(at("missing")));
  EXPECT_TRUE(metadata(at("dir")));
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

TEST_F(FilesTest, ReadWholeReadsRegularFilesOfBoundedLengthOnly) {
  using Kind = ReadFailure::Kind;
  const auto failure = [](const Expected<std::string, ReadFailure>& read) {
    return read ? std::nullopt : std::optional(read.error().kind);
  };
  write("empty", "");
  EXPECT_EQ(read_whole(at("empty"), 0), std::string());
  write("file", "2.4");
  EXPECT_EQ(read_whole(at("file"), 3), "2.4");
  EXPECT_EQ(failure(read_whole(at("file"), 2)), Kind::TooLarge);
  // A sparse file claims its length without holding it: refused before anything is read.
  std::filesystem::resize_file(at("empty"), std::uint64_t{1} << 40);
  EXPECT_EQ(failure(read_whole(at("empty"), 1 << 20)), Kind::TooLarge);
  // Never through a link, even to a file that may be read.
  fs::create_symlink(at("file"), at("link"));
  EXPECT_EQ(failure(read_whole(at("link"), 100)), Kind::Link);
  const auto missing = read_whole(at("missing"), 100);
  ASSERT_EQ(failure(missing), Kind::Unreadable);
  EXPECT_EQ(missing.error().system, "No such file or directory");
  fs::create_directory(at("dir"));
  EXPECT_EQ(failure(read_whole(at("dir"), 100)), Kind::NotRegular);
  // Neither waits for a writer nor reads without end.
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  EXPECT_EQ(failure(read_whole(at("fifo"), 100)), Kind::NotRegular);
  fs::create_symlink("/dev/zero", at("device"));
  EXPECT_EQ(failure(read_whole(at("device"), 100)), Kind::Link);
}

// An open file read in pieces: no piece larger than asked, nothing handed over past `most`, and
// a reader that says no, or a read that fails, stops it.
TEST_F(FilesTest, ReadPiecesHandsOverAtMostWhatIsAsked) {
  write("file", "abcdefghij");
  auto file = File::open_present(at("file"), File::Use::Compare);
  ASSERT_TRUE(file);
  struct Case {
    std::uint64_t most;
    std::size_t piece;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {UINT64_MAX, 4, {"abcd", "efgh", "ij"}},
      {10, 4, {"abcd", "efgh", "ij"}},
      {6, 4, {"abcd", "ef"}},
      {4, 4, {"abcd"}},
      {3, 100, {"abc"}},
      {UINT64_MAX, 100, {"abcdefghij"}},
      {0, 4, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> pieces;
    const auto read = read_pieces(*file, c.most, c.piece, [&pieces](std::span<const char> piece) {
      pieces.emplace_back(piece.begin(), piece.end());
      return true;
    });
    std::uint64_t length = 0;
    for (const std::string& piece : c.pieces) length += piece.size();
    EXPECT_EQ(read, length) << c.most << " " << c.piece;
    EXPECT_EQ(pieces, c.pieces) << c.most << " " << c.piece;
  }
  int calls = 0;
  const auto refused =
      read_pieces(*file, UINT64_MAX, 4, [&calls](std::span<const char>) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(!refused && refused.error() == PiecesStop::Refused);
  write("empty", "");
  auto empty = File::open_present(at("empty"), File::Use::Compare);
  ASSERT_TRUE(empty);
  EXPECT_EQ(read_pieces(*empty, UINT64_MAX, 4, [](std::span<const char>) { return false; }), 0u);
  file->close();
  const auto unreadable =
      read_pieces(*file, UINT64_MAX, 4, [](std::span<const char>) { return true; });
  EXPECT_TRUE(!unreadable && unreadable.error() == PiecesStop::Unreadable);
}

TEST_F(FilesTest, APresentFileIsCompletedAtItsEnd) {
  write("target", "head");
  ::chmod(at("target").c_str(), 0644);
  auto file = File::open_present(at("target"), File::Use::Complete);
  ASSERT_TRUE(file) << file.error().reason;
  EXPECT_EQ(file->length(), 4u);
  char buffer[4];
  ASSERT_EQ(file->read_at(0, buffer), 4u);
  EXPECT_EQ(std::string(buffer, 4), "head");
  ASSERT_TRUE(file->seek(0));
  ASSERT_TRUE(file->write_all(std::string_view("-tail")));  // appended wherever the position is
  ASSERT_TRUE(file->sync());
  file->close();
  EXPECT_EQ(content("target"), "head-tail");
}

// Someone else's file, or one that others may write, could be changed through a descriptor kept
// open after the run checked it: it is compared with the answer at most, never completed.
TEST_F(FilesTest, OnlyTheRunsOwnFileIsCompleted) {
  write("shared", "head");
  ASSERT_EQ(::chmod(at("shared").c_str(), 0664), 0);
  const auto shared = File::open_present(at("shared"), File::Use::Complete);
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().reason, "other accounts may write it");
  EXPECT_TRUE(File::open_present(at("shared"), File::Use::Compare));
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
  write("theirs", "head");
  ASSERT_EQ(::chown(at("theirs").c_str(), 65534, 65534), 0);
  const auto theirs = File::open_present(at("theirs"), File::Use::Complete);
  ASSERT_FALSE(theirs);
  EXPECT_EQ(theirs.error().reason, "it belongs to another account");
  EXPECT_TRUE(File::open_present(at("theirs"), File::Use::Compare));
}

// What someone who may write the directory can put under a name the program uses.
struct Planted {
  const char* what;
  void (*make)(const std::string& path, const std::string& outside);
};

const Planted kPlanted[] = {
    {"a link to a file elsewhere",
     [](const std::string& path, const std::string& outside) {
       fs::create_symlink(outside, path);
     }},
    {"a dangling link",
     [](const std::string& path, const std::string& outside) {
       fs::create_symlink(outside + ".missing", path);
     }},
    {"a hard link to a file elsewhere",
     [](const std::string& path, const std::string& outside) {
       fs::create_hard_link(outside, path);
     }},
    {"a FIFO", [](const std::string& path,
                  const std::string&) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
    {"a directory",
     [](const std::string& path, const std::string&) { fs::create_directory(path); }},
};

TEST_F(FilesTest, NothingPlantedUnderANameIsOpened) {
  for (const Planted& planted : kPlanted) {
    SCOPED_TRACE(planted.what);
    write("outside", "precious");
    planted.make(at("name"), at("outside"));
    // Neither call may write through the name, truncate what it points to, or wait on a FIFO.
    const auto created = File::create_new(at("name"));
    EXPECT_FALSE(created);
    EXPECT_FALSE(created.error().reason.empty());
    for (const File::Use use : {File::Use::Compare, File::Use::Complete}) {
      const auto present = File::open_present(at("name"), use);
      EXPECT_FALSE(present);
      EXPECT_FALSE(present.error().reason.empty());
    }
    EXPECT_EQ(content("outside"), "precious");
    fs::remove_all(at("name"));
  }
  EXPECT_FALSE(File::create_new(at("missing-dir/file")));
  EXPECT_FALSE(File::open_present(at("missing"), File::Use::Compare));
}

TEST_F(FilesTest, RenameMovesOnlyTheFileThisHandleWrote) {
  fs::create_directory(at("last"));
  write("last/quorlan.jar", "old");
  auto file = File::create_new(at("quorlan.jar.new"));
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write_all(std::string_view("new")));
  ASSERT_TRUE(file->rename_to(at("last/quorlan.jar")));
  EXPECT_EQ(content("last/quorlan.jar"), "new");
  EXPECT_FALSE(fs::exists(at("quorlan.jar.new")));

  // The staging name swapped for something else after the file was written: nothing moves.
  auto written = File::create_new(at("quorlan.jar.new"));
  ASSERT_TRUE(written);
  ASSERT_TRUE(written->write_all(std::string_view("ours")));
  write("outside", "theirs");
  fs::rename(at("outside"), at("quorlan.jar.new"));
  EXPECT_FALSE(written->rename_to(at("last/quorlan.jar")));
  EXPECT_EQ(content("last/quorlan.jar"), "new");
  fs::remove(at("quorlan.jar.new"));
  fs::create_symlink(at("last/quorlan.jar"), at("quorlan.jar.new"));
  EXPECT_FALSE(written->rename_to(at("last/quorlan.jar")));
  EXPECT_EQ(content("last/quorlan.jar"), "new");
  EXPECT_TRUE(fs::is_symlink(at("quorlan.jar.new")));

  // A target directory that does not exist: the file stays where it is.
  fs::remove(at("quorlan.jar.new"));
  auto kept = File::create_new(at("quorlan.jar.new"));
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->rename_to(at("missing-dir/quorlan.jar")));
  EXPECT_TRUE(fs::exists(at("quorlan.jar.new")));
}

// The descriptors this process holds open.
std::size_t open_descriptors() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

TEST_F(FilesTest, MovesHandTheFileOverAndCloseTheOneTheyReplace) {
  auto first = File::create_new(at("first"));
  auto second = File::create_new(at("second"));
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
  EXPECT_EQ(content("second"), "b");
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
