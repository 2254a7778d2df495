// A file's bytes, mapped read-only into the address space: an earlier release read as the base
// of a patch and hashed, without a copy of it in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/expected.hpp"

namespace keelpost::mapping {

enum class Failure {
  Missing,     // no file has that name
  Link,        // the name is a symbolic link (on Windows any reparse point), which is not followed
  NotRegular,  // a directory, a pipe, a device: nothing a release can be
  Unreadable,  // the system would not open or describe it (permission, sharing, a bad name...)
  TooLarge,    // it does not fit in this process's address space
  MapFailed,   // the system would not map it
};

struct Error {
  Failure failure = Failure::Unreadable;
  std::string detail;  // the system's words, where it gave some
};

// One phrase for a diagnostic: "it is a symbolic link", "it cannot be read (Permission denied)".
std::string describe(const Error& error);

class MappedFile {
 public:
  // Maps the regular file `path` for reading. A link under that name is refused, not followed;
  // a pipe is never waited on, nor a device read. An empty file maps to no bytes.
  //
  // The bytes are the file's own. On POSIX another process that shortens the file while it is
  // mapped makes a later read of the part cut off fault (SIGBUS): map only files in a directory
  // that the run holds. On Windows nobody can open the file for writing, nor shorten, rename or
  // delete it, while it is mapped.
  static Expected<MappedFile, Error> open(const std::string& path);

  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const char> bytes() const { return {data_, size_}; }

 private:
  void release();

  const char* data_ = nullptr;
  std::size_t size_ = 0;
  // On Windows the open file, kept so that nobody can write it meanwhile; -1 when none.
  std::intptr_t file_ = -1;
};

}  // namespace keelpost::mapping
