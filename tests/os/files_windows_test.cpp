// The file system layer on Windows, against the real system calls.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>

#include "os/files.hpp"
#include "scratch_directory_windows.hpp"
#include "text/utf16_windows.hpp"

namespace keelpost::files {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kAnyLength = 1 << 20;

using FilesTest = testing::WindowsScratchDirectory;

TEST_F(FilesTest, MetadataOfFilesDirectoriesAndMissingNames) {
  write(L"file", "12345");
  fs::create_directory(dir_ / L"dir");

  const auto file = metadata(at(L"file"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->length, 5u);
  EXPECT_TRUE(metadata(at(L"dir")));  // a directory counts as present
  EXPECT_FALSE(metadata(at(L"missing")));
  EXPECT_FALSE(metadata(at(L"missing-dir\\file")));
  EXPECT_FALSE(metadata("\xff\xfe"));  // no valid name at all counts as absent
}

TEST_F(FilesTest, MetadataFollowsSymbolicLinks) {
  write(L"target", "1234567");
  if (const auto why_not = symbolic_link(L"link", L"target")) GTEST_SKIP() << *why_not;
  const auto followed = metadata(at(L"link"));
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->length, 7u);
  const auto dangling = (dir_ / L"dangling").wstring();
  const auto nowhere = (dir_ / L"nowhere").wstring();
  if (CreateSymbolicLinkW(dangling.c_str(), nowhere.c_str(), 0) != 0) {
    EXPECT_FALSE(metadata(at(L"dangling")));
  }
}

TEST_F(FilesTest, LastWriteIsTheUtcFiletimeWithoutItsFraction) {
  using namespace std::chrono;
  struct Case {
    SYSTEMTIME time;  // UTC
    sys_seconds last_write;
  };
  // A summer and a winter date: a daylight-saving shift would show in one of them.
  const Case cases[] = {
      {{2023, 10, 5, 6, 14, 5, 9, 999}, sys_days{2023y / 10 / 6} + 14h + 5min + 9s},
      {{2024, 1, 3, 3, 7, 0, 0, 0}, sys_days{2024y / 1 / 3} + 7h},
      {{2024, 7, 1, 1, 23, 59, 59, 500}, sys_days{2024y / 7 / 1} + 23h + 59min + 59s},
  };
  write(L"file", "x");
  for (const auto& c : cases) {
    FILETIME when{};
    ASSERT_TRUE(SystemTimeToFileTime(&c.time, &when));
    // 0.9999999 s past the millisecond, to see that nothing rounds up.
    ULARGE_INTEGER ticks{};
    ticks.LowPart = when.dwLowDateTime;
    ticks.HighPart = when.dwHighDateTime;
    if (c.time.wMilliseconds == 999) ticks.QuadPart += 9'999;
    when.dwLowDateTime = ticks.LowPart;
    when.dwHighDateTime = ticks.HighPart;
    const HANDLE h = CreateFileW((dir_ / L"file").c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &when));
    CloseHandle(h);
    const auto data = metadata(at(L"file"));
    ASSERT_TRUE(data);
    EXPECT_EQ(data->last_write, c.last_write);
  }
}

TEST_F(FilesTest, RemoveFileNeverRemovesADirectory) {
  fs::create_directory(dir_ / L"id_rsa");
  write(L"file", "x");
  EXPECT_FALSE(remove_file(at(L"id_rsa")));
  EXPECT_TRUE(fs::is_directory(dir_ / L"id_rsa"));
  EXPECT_TRUE(remove_file(at(L"file")));
  EXPECT_FALSE(fs::exists(dir_ / L"file"));
  EXPECT_FALSE(remove_file(at(L"file")));
}

// A new file of `name` holding `content`, written through the program's own calls.
File created(const std::string& name, std::string_view content) {
  auto file = File::create_new(name);
  EXPECT_TRUE(file) << file.error().reason;
  if (!file) return File();
  EXPECT_TRUE(file->write_all(content));
  return std::move(*file);
}

TEST_F(FilesTest, RenameReplacesAFileButNeverADirectory) {
  write(L"old", "old");
  File file = created(at(L"new"), "new content");
  EXPECT_TRUE(file.rename_to(at(L"old")));
  EXPECT_EQ(read_whole(at(L"old"), kAnyLength), "new content");
  EXPECT_FALSE(fs::exists(dir_ / L"new"));

  File other = created(at(L"new"), "x");
  EXPECT_FALSE(other.rename_to(at(L"missing-dir/old")));
  fs::create_directory(dir_ / L"dir");
  EXPECT_FALSE(other.rename_to(at(L"dir")));
  EXPECT_TRUE(fs::is_directory(dir_ / L"dir"));
  // Forward slashes, as the program names last/quorlan.jar.
  fs::create_directory(dir_ / L"last");
  EXPECT_TRUE(other.rename_to(at(L"last") + "/quorlan.jar"));
  other.close();
  EXPECT_EQ(read_whole(at(L"last") + "/quorlan.jar", kAnyLength), "x");
}

TEST_F(FilesTest, RenameMovesOnlyTheFileThisHandleWrote) {
  File file = created(at(L"quorlan.jar.new"), "ours");
  // Someone moves it away and puts another file under its name: nothing moves.
  ASSERT_TRUE(MoveFileW((dir_ / L"quorlan.jar.new").c_str(), (dir_ / L"elsewhere").c_str()));
  write(L"quorlan.jar.new", "theirs");
  EXPECT_FALSE(file.rename_to(at(L"target")));
  file.close();
  EXPECT_FALSE(fs::exists(dir_ / L"target"));
  EXPECT_EQ(read_whole(at(L"quorlan.jar.new"), kAnyLength), "theirs");
  EXPECT_EQ(read_whole(at(L"elsewhere"), kAnyLength), "ours");
}

TEST_F(FilesTest, ReadWholeReadsNoMoreThanItsLimit) {
  write(L"file", "2.4");
  EXPECT_EQ(read_whole(at(L"file"), 3), "2.4");
  const auto longer = read_whole(at(L"file"), 2);
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().kind, ReadFailure::Kind::TooLarge);
  // A sparse length is refused before anything is read.
  const HANDLE h = CreateFileW((dir_ / L"file").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  LARGE_INTEGER end{};
  end.QuadPart = LONGLONG{1} << 32;
  ASSERT_TRUE(SetFilePointerEx(h, end, nullptr, FILE_BEGIN) && SetEndOfFile(h));
  CloseHandle(h);
  EXPECT_EQ(read_whole(at(L"file"), kAnyLength).error().kind, ReadFailure::Kind::TooLarge);
}

TEST_F(FilesTest, ReadWholeKeepsBytesAndFailsOnMissingFilesAndDirectories) {
  write(L"crlf", "2.4\r\n\xef\xbb\xbf");
  EXPECT_EQ(read_whole(at(L"crlf"), kAnyLength), "2.4\r\n\xef\xbb\xbf");
  write(L"empty", "");
  EXPECT_EQ(read_whole(at(L"empty"), kAnyLength), std::string());
  EXPECT_FALSE(read_whole(at(L"missing"), kAnyLength));
  fs::create_directory(dir_ / L"dir");
  EXPECT_FALSE(read_whole(at(L"dir"), kAnyLength));
}

TEST_F(FilesTest, APresentFileIsCompletedAtItsEndWhereverThePositionIs) {
  write(L"target", "head");
  auto file = File::open_present(at(L"target"), File::Use::Complete);
  ASSERT_TRUE(file) << file.error().reason;
  EXPECT_EQ(file->length(), 4u);
  ASSERT_TRUE(file->seek(4));
  char buffer[8];
  ASSERT_EQ(file->read_at(0, std::span(buffer, 4)), 4u);
  EXPECT_EQ(std::string(buffer, 4), "head");
  EXPECT_EQ(file->read_at(4, buffer), 0u);  // at the end: nothing, and no failure
  ASSERT_TRUE(file->write_all(std::string_view("-tail")));
  ASSERT_TRUE(file->seek(0));
  ASSERT_TRUE(file->write_all(std::string_view("!")));
  ASSERT_TRUE(file->sync());
  file->close();
  EXPECT_FALSE(file->is_open());
  EXPECT_EQ(read_whole(at(L"target"), kAnyLength), "head-tail!");
}

TEST_F(FilesTest, OnlyAPlainFileThatNothingElseNamesIsOpenedPresent) {
  write(L"outside", "precious");
  fs::create_directory(dir_ / L"dir");
  ASSERT_TRUE(CreateHardLinkW((dir_ / L"hard").c_str(), (dir_ / L"outside").c_str(), nullptr));
  for (const wchar_t* name : {L"missing", L"dir", L"hard"}) {
    SCOPED_TRACE(utf16::to_utf8(name));
    for (const File::Use use : {File::Use::Compare, File::Use::Complete}) {
      const auto file = File::open_present(at(name), use);
      EXPECT_FALSE(file);
      EXPECT_FALSE(file.error().reason.empty());
    }
  }
  EXPECT_EQ(read_whole(at(L"outside"), kAnyLength), "precious");
}

// To be completed, a present file must have no other handle open, and gets none while the run
// holds it: nobody else can change it after the run checked what it holds.
TEST_F(FilesTest, APresentFileIsCompletedOnlyWithoutSharing) {
  write(L"target", "head");
  const auto open_other = [&](DWORD access) {
    return CreateFileW((dir_ / L"target").c_str(), access,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  const HANDLE kept = open_other(GENERIC_WRITE);
  ASSERT_NE(kept, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(File::open_present(at(L"target"), File::Use::Complete));
  EXPECT_TRUE(File::open_present(at(L"target"), File::Use::Compare));
  CloseHandle(kept);

  auto file = File::open_present(at(L"target"), File::Use::Complete);
  ASSERT_TRUE(file) << file.error().reason;
  EXPECT_EQ(open_other(GENERIC_READ), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
}

// A directory held for the steps of a run: never a file; the names in it reached through it.
TEST_F(FilesTest, AHeldDirectoryStaysWhereItIs) {
  write(L"file", "x");
  EXPECT_FALSE(Directory::open(at(L"file")));
  EXPECT_FALSE(Directory::open(at(L"missing")));
  fs::create_directory(dir_ / L"last");
  {
    auto last = Directory::open(at(L"last"));
    ASSERT_TRUE(last) << last.error().reason;
    // On Windows it cannot be renamed meanwhile: that needs a handle with delete access, which
    // its sharing refuses. (Wine does not enforce sharing on directories, so it is not tried.)
    File file = created(at(L"quorlan.jar.new"), "new");
    ASSERT_TRUE(file.rename_to(*last, "quorlan.jar.new"));
    ASSERT_TRUE(file.rename_to(*last, "quorlan.jar"));
    file.close();
    EXPECT_EQ(last->read_whole("quorlan.jar", kAnyLength), "new");
  }
  EXPECT_TRUE(MoveFileW((dir_ / L"last").c_str(), (dir_ / L"moved").c_str()));
}

// The volume and index of the file a name refers to: the same for two names of one file.
std::pair<DWORD, ULONGLONG> file_id(const fs::path& path) {
  const HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  BY_HANDLE_FILE_INFORMATION info{};
  const bool read = h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h, &info) != 0;
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  if (!read) return {0, 0};
  return {info.dwVolumeSerialNumber,
          (static_cast<ULONGLONG>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// The way back to the replaced package: a second name of the same file, made only new, and
// the file it names keeps its bytes when the first name is replaced.
TEST_F(FilesTest, AKeptCopyIsASecondNameMadeNew) {
  fs::create_directory(dir_ / L"last");
  write(L"last\\quorlan.jar", "installed");
  write(L"last\\taken", "theirs");
  const auto installed = file_id(dir_ / L"last" / L"quorlan.jar");
  ASSERT_NE(installed.second, 0u);
  auto last = Directory::open(at(L"last"));
  ASSERT_TRUE(last) << last.error().reason;
  EXPECT_FALSE(last->keep_copy("quorlan.jar", "taken"));
  EXPECT_FALSE(last->keep_copy("missing", "kept"));
  EXPECT_FALSE(fs::exists(dir_ / L"last" / L"kept"));
  ASSERT_TRUE(last->keep_copy("quorlan.jar", "kept"));
  EXPECT_EQ(file_id(dir_ / L"last" / L"kept"), installed);
  File file = created(at(L"quorlan.jar.new"), "new");
  ASSERT_TRUE(file.rename_to(*last, "quorlan.jar"));
  file.close();
  EXPECT_EQ(last->read_whole("kept", kAnyLength), "installed");
  EXPECT_EQ(last->read_whole("quorlan.jar", kAnyLength), "new");
  EXPECT_EQ(last->read_whole("taken", kAnyLength), "theirs");
}

TEST_F(FilesTest, CreateNewNeverOpensAnExistingName) {
  write(L"target", "old content");
  fs::create_directory(dir_ / L"dir");
  for (const wchar_t* name : {L"target", L"dir", L"missing-dir\\file"}) {
    SCOPED_TRACE(utf16::to_utf8(name));
    EXPECT_FALSE(File::create_new(at(name)));
  }
  EXPECT_EQ(read_whole(at(L"target"), kAnyLength), "old content");

  auto file = File::create_new(at(L"fresh"));
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write_all(std::string_view("abc")));
  char buffer[2];
  ASSERT_EQ(file->read_at(0, buffer), 2u);
  EXPECT_EQ(std::string(buffer, 2), "ab");
  ASSERT_TRUE(file->write_all(std::string_view("def")));
  ASSERT_TRUE(file->sync());
  File moved = std::move(*file);
  EXPECT_FALSE(file->is_open());
  EXPECT_TRUE(moved.is_open());
  moved.close();
  EXPECT_EQ(read_whole(at(L"fresh"), kAnyLength), "abcdef");
}

TEST_F(FilesTest, MoveAssignmentClosesTheFileItReplaces) {
  // Whether a handle that shares nothing can be had on the file, which an open File prevents.
  const auto unshared = [this](const wchar_t* name) {
    const HANDLE h = CreateFileW((dir_ / name).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
  };
  auto first = File::create_new(at(L"first"));
  auto second = File::create_new(at(L"second"));
  ASSERT_TRUE(first && second);
  File held = std::move(*first);
  EXPECT_FALSE(unshared(L"first"));
  held = std::move(*second);
  EXPECT_FALSE(second->is_open());
  EXPECT_TRUE(unshared(L"first"));
  EXPECT_FALSE(unshared(L"second"));
  ASSERT_TRUE(held.write_all(std::string_view("b")));
  held.close();
  EXPECT_TRUE(unshared(L"second"));
  EXPECT_EQ(read_whole(at(L"second"), kAnyLength), "b");
}

TEST_F(FilesTest, NamesReachTheSystemAsUtf16) {
  const std::string name = at(L"") + "\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87-\xe2\x82\xac.txt";
  auto file = File::create_new(name);
  ASSERT_TRUE(file);
  file->close();
  // The system sees exactly the characters meant, not their bytes in some code page.
  EXPECT_NE(GetFileAttributesW((dir_ / L"\u043a\u043b\u044e\u0447-\u20ac.txt").c_str()),
            INVALID_FILE_ATTRIBUTES);
}

TEST_F(FilesTest, CurrentDirectoryAsUtf8WithItsFinalComponent) {
  const fs::path updater = dir_ / L"\u00fcber" / L"updater";
  fs::create_directories(updater);
  ASSERT_TRUE(SetCurrentDirectoryW(updater.c_str()));
  const auto found = current_directory();
  ASSERT_TRUE(found) << found.error().reason;
  const std::string current = *found;
  const std::string tail =
      "\\\xc3\xbc"
      "ber\\updater";
  ASSERT_GE(current.size(), tail.size());
  EXPECT_EQ(current.substr(current.size() - tail.size()), tail);
  EXPECT_EQ(final_component(current), "updater");
  // Relative names now resolve there.
  write(L"\u00fcber\\updater\\version.txt", "2.4");
  EXPECT_EQ(read_whole("version.txt", kAnyLength), "2.4");
}

}  // namespace
}  // namespace keelpost::files
