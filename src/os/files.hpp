// What the program needs of the file system. Names are relative to the current directory.
//
// The directory is shared with people and programs that the run does not control, so a file that
// the program writes is always one it created itself, and a present file is used only when it
// is a plain file that no other name refers to: a link planted under one of its names is never
// written through, and a rename moves only the file that this run wrote.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace keelpost::files {

// A value, or why it could not be had: the system's text, or what was wrong with the file.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  static Result failure(std::string why) {
    Result result;
    result.error_ = std::move(why);
    return result;
  }

  explicit operator bool() const { return value_.has_value(); }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  const std::string& error() const { return error_; }

 private:
  Result() = default;
  std::optional<T> value_;
  std::string error_;
};

struct Metadata {
  std::uint64_t length = 0;
  // The last write in UTC, its fraction of a second dropped (seconds keep years past 2262).
  std::chrono::sys_seconds last_write{};
};

// The file's metadata, following symbolic links; nothing on any failure (which counts as absent).
std::optional<Metadata> metadata(const std::string& path);

// The whole file; nothing when it is missing or unreadable.
std::optional<std::string> read_whole(const std::string& path);

// Deletes a name (a symbolic link itself, never what it points to); never removes a directory.
// Returns whether it succeeded.
bool remove_file(const std::string& path);

// The current directory as an absolute path.
Result<std::string> current_directory();

// The final component of an absolute path; nothing for a root (a drive or share root on Windows).
std::optional<std::string> final_component(const std::string& path);

// An open file for the transfer's writes: unbuffered, each write goes to the system at once.
class File {
 public:
  File() = default;
  File(File&&) noexcept;
  File& operator=(File&&) noexcept;
  ~File();

  // Creates `path` new for reading and writing. Fails when anything already has that name, a
  // link (even one that points nowhere), a pipe or a file: nothing is ever opened through it.
  static Result<File> create_new(const std::string& path);
  // Opens a present file to complete it: reads anywhere, writes at its end, never truncated.
  // Only a regular file that no other name refers to is taken, never through a link, and
  // opening a pipe or a device does not wait or touch it.
  static Result<File> open_present(const std::string& path);

  bool is_open() const;
  // Reads up to buffer.size() bytes at `offset`, leaving the file position alone; nothing on
  // failure, 0 at the end of the file.
  std::optional<std::size_t> read_at(std::uint64_t offset, std::span<char> buffer);
  bool seek(std::uint64_t offset);
  // The file's length, as the open file sees it.
  std::optional<std::uint64_t> length();
  // Writes all of `bytes` at the current position.
  bool write_all(std::span<const char> bytes);
  // Makes the file's data durable: on stable storage when this returns true.
  bool sync();
  // Renames this file onto `target`, replacing a file of that name in one step, and makes the
  // new name durable. Only the file this handle refers to moves: when its name no longer does
  // (someone replaced it since), nothing is renamed and the result is false.
  bool rename_to(const std::string& target);
  void close();

 private:
  // The system's handle: a file descriptor on POSIX, a HANDLE on Windows, each platform's file
  // converting. -1 means closed: no descriptor, and no handle that CreateFileW returns for a file.
  using NativeHandle = std::intptr_t;
  static constexpr NativeHandle kClosed = -1;

  File(NativeHandle handle, std::string path) : handle_(handle), path_(std::move(path)) {}

  NativeHandle handle_ = kClosed;
  std::string path_;           // the name it was opened by, and after a rename the new one
  std::uint64_t written_ = 0;  // bytes written through this handle
  std::uint64_t flushed_ = 0;  // bytes whose write-back has been started
};

}  // namespace keelpost::files
