// What an open file does alike on every platform; the system calls are in files_posix.cpp and
// files_windows.cpp.
#include "os/files.hpp"

#include <utility>
#include <vector>

namespace keelpost::files {

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, kClosed)),
      path_(std::move(other.path_)),
      directory_(std::exchange(other.directory_, kClosed)),
      name_(std::move(other.name_)),
      written_(other.written_),
      flushed_(other.flushed_) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kClosed);
    path_ = std::move(other.path_);
    directory_ = std::exchange(other.directory_, kClosed);
    name_ = std::move(other.name_);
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

Directory::Directory(Directory&& other) noexcept
    : handle_(std::exchange(other.handle_, kClosed)), path_(std::move(other.path_)) {}

Directory& Directory::operator=(Directory&& other) noexcept {
  if (this != &other) {
    Directory gone(std::move(*this));
    handle_ = std::exchange(other.handle_, kClosed);
    path_ = std::move(other.path_);
  }
  return *this;
}

std::string Directory::path_of(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

bool Directory::keep_copy(std::string_view name, std::string_view copy) const {
  auto source = open_present(name, File::Use::Compare);
  if (!source) return false;
  if (source->link_to(*this, copy)) return true;
  auto target = create_new(copy);
  if (!target) return false;
  std::vector<char> buffer(256 * 1024);
  for (std::uint64_t offset = 0;;) {
    const auto got = source->read_at(offset, buffer);
    if (!got) break;
    if (*got == 0) {
      if (target->sync()) return true;
      break;
    }
    if (!target->write_all(std::span<const char>(buffer.data(), *got))) break;
    offset += *got;
  }
  target->close();
  remove(copy);
  return false;
}

}  // namespace keelpost::files
