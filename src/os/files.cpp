// What an open file does alike on every platform; the system calls are in files_posix.cpp and
// files_windows.cpp.
#include "os/files.hpp"

#include <algorithm>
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

Expected<std::uint64_t, PiecesStop> read_pieces(
    File& file, std::uint64_t most, std::size_t piece,
    const std::function<bool(std::span<const char>)>& take) {
  std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(piece, most)));
  std::uint64_t offset = 0;
  while (offset < most) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), most - offset));
    const auto got = file.read_at(offset, std::span(buffer.data(), want));
    if (!got) return Unexpected(PiecesStop::Unreadable);
    if (*got == 0) break;
    if (!take(std::span<const char>(buffer.data(), *got))) return Unexpected(PiecesStop::Refused);
    offset += *got;
  }
  return offset;
}

bool Directory::keep_copy(std::string_view name, std::string_view copy) const {
  auto source = open_present(name, File::Use::Compare);
  if (!source) return false;
  if (source->link_to(*this, copy)) return true;
  auto target = create_new(copy);
  if (!target) return false;
  const auto copied = read_pieces(*source, UINT64_MAX, 256 * 1024,
                                  [&target](auto piece) { return target->write_all(piece); });
  if (copied && target->sync()) return true;
  target->close();
  remove(copy);
  return false;
}

}  // namespace keelpost::files
