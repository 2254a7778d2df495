// What an open file does alike on every platform; the system calls are in files_posix.cpp and
// files_windows.cpp.
#include "os/files.hpp"

#include <utility>

namespace keelpost::files {

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, kClosed)),
      path_(std::move(other.path_)),
      written_(other.written_),
      flushed_(other.flushed_) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kClosed);
    path_ = std::move(other.path_);
    written_ = other.written_;
    flushed_ = other.flushed_;
  }
  return *this;
}

File::~File() {
  close();
}

bool File::is_open() const {
  return handle_ != kClosed;
}

}  // namespace keelpost::files
