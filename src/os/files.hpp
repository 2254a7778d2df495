// What the program needs of the file system. Names are relative to the current directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace keelpost::files {

struct Metadata {
  std::uint64_t length = 0;
  bool is_directory = false;
  // The last write in UTC, its fraction of a second dropped (seconds keep years past 2262).
  std::chrono::sys_seconds last_write{};
};

// The file's metadata, following symbolic links; nothing on any failure (which counts as absent).
std::optional<Metadata> metadata(const std::string& path);

// The whole file; nothing when it is missing or unreadable.
std::optional<std::string> read_whole(const std::string& path);

// Deletes a file; never removes a directory. Returns whether it succeeded.
bool remove_file(const std::string& path);

// Renames `from` onto `to`, replacing an existing file of that name in one step.
bool rename_replace(const std::string& from, const std::string& to);

// The current directory as an absolute path; throws std::system_error when it cannot be had.
std::string current_directory();

// The final component of an absolute path; nothing for a root (a drive or share root on Windows).
std::optional<std::string> final_component(const std::string& path);

// An open file for the transfer's writes: unbuffered, each write goes to the system at once.
class File {
 public:
  File() = default;
  File(File&&) noexcept;
  File& operator=(File&&) noexcept;
  ~File();

  // Creates or truncates the file for writing.
  static std::optional<File> create(const std::string& path);
  // Opens an existing file for reading and appending; neither created nor truncated.
  static std::optional<File> open_append(const std::string& path);

  bool is_open() const;
  // Reads up to buffer.size() bytes at `offset`, leaving the file position alone; nothing on
  // failure, 0 at the end of the file.
  std::optional<std::size_t> read_at(std::uint64_t offset, std::span<char> buffer);
  bool seek(std::uint64_t offset);
  // Writes all of `bytes` at the current position.
  bool write_all(std::span<const char> bytes);
  // Makes the file's data durable: on stable storage when this returns true.
  bool sync();
  void close();

 private:
  // The system's handle: a file descriptor on POSIX, a HANDLE on Windows, each platform's file
  // converting. -1 means closed: no descriptor, and no handle that CreateFileW returns for a file.
  using NativeHandle = std::intptr_t;
  static constexpr NativeHandle kClosed = -1;

  explicit File(NativeHandle handle) : handle_(handle) {}

  NativeHandle handle_ = kClosed;
  std::uint64_t written_ = 0;  // bytes written through this handle
  std::uint64_t flushed_ = 0;  // bytes whose write-back has been started
};

}  // namespace keelpost::files
