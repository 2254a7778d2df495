// What the program needs of the file system. Names are relative to the current directory.
//
// The directory is shared with people and programs that the run does not control, so a file that
// the program writes is always one it created itself, and a present file is used only when it
// is a plain file that no other name refers to: a link planted under one of its names is never
// written through, and a rename moves only the file that this run wrote.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/expected.hpp"

namespace keelpost::files {

// Why the file system did not do what was asked: its own text ("Permission denied"), or what
// was wrong with the file ("it is a symbolic link").
struct Failure {
  std::string reason;
};

template <typename T>
using Result = Expected<T, Failure>;

inline Unexpected<Failure> failure(std::string reason) {
  return Unexpected(Failure{std::move(reason)});
}

struct Metadata {
  std::uint64_t length = 0;
  // The last write in UTC, its fraction of a second dropped (seconds keep years past 2262).
  std::chrono::sys_seconds last_write{};
};

// The file's metadata, following symbolic links; nothing on any failure (which counts as absent).
std::optional<Metadata> metadata(const std::string& path);

// Why a whole file could not be read.
struct ReadFailure {
  enum class Kind {
    Unreadable,  // missing, not permitted, an I/O error: `system` says which
    Link,        // a symbolic link (or a junction), which is never followed
    NotRegular,  // a directory, a pipe, a device: nothing a file of ours can be
    TooLarge,    // longer than the limit, which is what a valid file of its kind can hold
  };
  Kind kind = Kind::Unreadable;
  std::string system;  // Unreadable: the system's text
};

// The whole of a regular file of at most `limit` bytes, never read through a link: a name that
// someone else may have planted must not make the run read (and then send or show) a file that
// only the run's account may read, nor wait on a pipe, nor fill the memory.
Expected<std::string, ReadFailure> read_whole(const std::string& path, std::uint64_t limit);

// Deletes a name (a symbolic link itself, never what it points to); never removes a directory.
// Returns whether it succeeded.
bool remove_file(const std::string& path);

// The current directory as an absolute path.
Result<std::string> current_directory();

// The final component of an absolute path; nothing for a root (a drive or share root on Windows).
std::optional<std::string> final_component(const std::string& path);

class Directory;

// An open file for the transfer's writes: unbuffered, each write goes to the system at once.
class File {
 public:
  File() = default;
  File(File&&) noexcept;
  File& operator=(File&&) noexcept;
  ~File();

  // Creates `path` new for reading and writing. Fails when anything already has that name, a
  // link (even one that points nowhere), a pipe or a file: nothing is ever opened through it.
  // On POSIX it is made writable by its owner only (mode 0644 at most, whatever the umask); on
  // Windows it takes the access list its directory passes on.
  static Result<File> create_new(const std::string& path);
  // What a present file is opened for.
  enum class Use {
    Compare,   // only read
    Complete,  // read, and written at its end; it must be this run's own
  };
  // Opens a present file: reads anywhere, writes (to complete it) at its end, never truncated.
  // Only a regular file that no other name refers to is taken, never through a link, and
  // opening a pipe or a device does not wait or touch it. To be completed, it must also be this
  // run's own, so that nobody else can write it or keep a way to: on POSIX owned by the
  // effective user and writable by nobody else, on Windows opened without sharing (so no other
  // handle to it is open, and none can be opened while the run holds it).
  static Result<File> open_present(const std::string& path, Use use);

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
  // The same, to `name` in the directory `into`. Afterwards the name must refer to this file;
  // when it does not (the file was swapped for another just before the rename), what the rename
  // put there is removed again and the result is false. In a directory that only the run's
  // account may write, that makes the rename exact: nobody else can change the name in between.
  bool rename_to(const Directory& into, std::string_view name);
  // Gives this file the second name `name` in `into` (a hard link), created new: nothing of that
  // name may be there. Afterwards the name must refer to this file, as for rename_to. False where
  // the file system has no such links, or the name cannot be made.
  bool link_to(const Directory& into, std::string_view name);
  void close();

 private:
  friend class Directory;

  // The system's handle: a file descriptor on POSIX, a HANDLE on Windows, each platform's file
  // converting. -1 means closed: no descriptor, and no handle that CreateFileW returns for a file.
  using NativeHandle = std::intptr_t;
  static constexpr NativeHandle kClosed = -1;

  File(NativeHandle handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  // Renames the file to `target`, a path relative to the current directory; on POSIX `at` is
  // the directory that `name` is in, the same place.
  bool move(NativeHandle at, std::string_view name, const std::string& target);
  // open_present for `name` in the directory `at` (kClosed: the current one), shown as `path`.
  static Result<File> open_present_at(NativeHandle at, const std::string& name,
                                      const std::string& path, Use use);
  // POSIX: records that the file is now `name` in the directory `at`.
  void adopt_directory(NativeHandle at, const std::string& name);

  NativeHandle handle_ = kClosed;
  std::string path_;  // the name it was opened by, and after a rename the new one
  // POSIX: the directory it is in, for the checks that its name still refers to it: kClosed
  // for the current directory, else a descriptor of its own; `name_` there.
  NativeHandle directory_ = kClosed;
  std::string name_;
  std::uint64_t written_ = 0;  // bytes written through this handle
  std::uint64_t flushed_ = 0;  // bytes whose write-back has been started
};

// Why reading a file in pieces stopped before its end.
enum class PiecesStop {
  Unreadable,  // a read failed
  Refused,     // the reader of the pieces said no
};

// Reads `file` from its start in pieces of at most `piece` bytes, handing each to `take` (which
// returns false to stop), until the file ends or `most` bytes were handed over: the one bounded
// read of an open file, whose memory is one piece whatever the file holds. Returns how many bytes
// were handed over.
Expected<std::uint64_t, PiecesStop> read_pieces(
    File& file, std::uint64_t most, std::size_t piece,
    const std::function<bool(std::span<const char>)>& take);

// A directory held open: the names in it are looked up there, not through whatever its path
// names later, so someone who may write the directory above cannot swap it for a link or another
// directory between two steps of a run. It is never opened through a link. On Windows it can
// neither be renamed nor removed while it is held.
class Directory {
 public:
  static Result<Directory> open(const std::string& path);
  Directory(Directory&&) noexcept;
  Directory& operator=(Directory&&) noexcept;
  ~Directory();

  // A name in it, as a path relative to the current directory ("last/quorlan.jar").
  std::string path_of(std::string_view name) const;
  // read_whole, create_new and open_present, and the removal of a name, in this directory.
  Expected<std::string, ReadFailure> read_whole(std::string_view name, std::uint64_t limit) const;
  Result<File> create_new(std::string_view name) const;
  Result<File> open_present(std::string_view name, File::Use use) const;
  bool remove(std::string_view name) const;
  // Makes `copy` (created new) hold what the plain file `name` holds: a second name of the same
  // file where the file system allows one, which costs no space and no time, else a copy of its
  // bytes, flushed. Returns whether `copy` now holds them; when it does not, `copy` is not left
  // behind.
  bool keep_copy(std::string_view name, std::string_view copy) const;

 private:
  friend class File;
  using NativeHandle = std::intptr_t;
  static constexpr NativeHandle kClosed = -1;

  Directory(NativeHandle handle, std::string path) : handle_(handle), path_(std::move(path)) {}

  NativeHandle handle_ = kClosed;
  std::string path_;
};

}  // namespace keelpost::files
