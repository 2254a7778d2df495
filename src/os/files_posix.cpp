#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "os/files.hpp"
#include "os/retry_posix.hpp"

namespace keelpost::files {
namespace {

using posix::retry_interrupted;

// Write-back of the written part is started in windows of this size during a transfer, so that
// the final flush before the rename finds little left to do.
constexpr std::uint64_t kWriteBackWindow = 8u << 20;

int open_descriptor(const std::string& path, int flags, mode_t mode = 0) {
  return retry_interrupted([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
}

int descriptor(std::intptr_t handle) {
  return static_cast<int>(handle);
}

std::string system_text(int error) {
  return std::strerror(error);
}

std::string parent_directory(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::optional<Metadata> metadata(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  Metadata result;
  result.length = static_cast<std::uint64_t>(info.st_size);
  // tv_nsec is never negative, so the whole seconds already are the floor.
  result.last_write = std::chrono::sys_seconds(std::chrono::seconds(info.st_mtim.tv_sec));
  return result;
}

std::optional<std::string> read_whole(const std::string& path) {
  // Only a regular file: a FIFO planted under the name would make the run wait for ever, and a
  // device such as /dev/zero would never end. O_NONBLOCK keeps the open itself from waiting.
  const int fd = open_descriptor(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = retry_interrupted([&] { return ::read(fd, buffer, sizeof buffer); });
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

bool remove_file(const std::string& path) {
  return ::unlink(path.c_str()) == 0;
}

Result<std::string> current_directory() {
  std::vector<char> buffer(4096);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) return std::string(buffer.data());
    if (errno != ERANGE) return Result<std::string>::failure(system_text(errno));
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<std::string> final_component(const std::string& path) {
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return std::nullopt;
  const std::size_t start = path.find_last_of('/', end - 1);
  const std::size_t from = start == std::string::npos ? 0 : start + 1;
  return path.substr(from, end - from);
}

Result<File> File::create_new(const std::string& path) {
  // O_EXCL fails on any existing name, a dangling link included; O_NOFOLLOW says so twice.
  const int fd = open_descriptor(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (fd < 0) return Result<File>::failure(system_text(errno));
  return File(fd, path);
}

Result<File> File::open_present(const std::string& path) {
  // O_NONBLOCK: opening a FIFO (or a device) must neither wait for a peer nor act on it. The
  // type is then read from the open file itself, so nothing can swap the name in between.
  const int fd = open_descriptor(path, O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) return Result<File>::failure("it is a symbolic link");
    return Result<File>::failure(system_text(errno));
  }
  File file(fd, path);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Result<File>::failure(system_text(errno));
  if (!S_ISREG(info.st_mode)) return Result<File>::failure("it is not a regular file");
  if (info.st_nlink != 1) return Result<File>::failure("another name refers to the same file");
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Result<File>::failure(system_text(errno));
  }
  return file;
}

std::optional<std::size_t> File::read_at(std::uint64_t offset, std::span<char> buffer) {
  const ssize_t n = retry_interrupted([&] {
    return ::pread(descriptor(handle_), buffer.data(), buffer.size(), static_cast<off_t>(offset));
  });
  if (n < 0) return std::nullopt;
  return static_cast<std::size_t>(n);
}

bool File::seek(std::uint64_t offset) {
  if (::lseek(descriptor(handle_), static_cast<off_t>(offset), SEEK_SET) < 0) return false;
  written_ = flushed_ = offset;
  return true;
}

std::optional<std::uint64_t> File::length() {
  struct stat info {};
  if (::fstat(descriptor(handle_), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

bool File::write_all(std::span<const char> bytes) {
  while (!bytes.empty()) {
    const ssize_t n =
        retry_interrupted([&] { return ::write(descriptor(handle_), bytes.data(), bytes.size()); });
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    written_ += static_cast<std::uint64_t>(n);
  }
#ifdef __linux__
  if (written_ - flushed_ >= kWriteBackWindow) {
    // Start (not wait for) write-back of what is complete; the final sync collects the rest.
    ::sync_file_range(descriptor(handle_), static_cast<off_t>(flushed_),
                      static_cast<off_t>(written_ - flushed_), SYNC_FILE_RANGE_WRITE);
    flushed_ = written_;
  }
#endif
  return true;
}

bool File::sync() {
  return ::fsync(descriptor(handle_)) == 0;
}

bool File::rename_to(const std::string& target) {
  // The name must still be this file: whoever can write the directory could have put something
  // else there since it was created, and that must not become the target.
  struct stat open_file {
  }, named{};
  if (::fstat(descriptor(handle_), &open_file) != 0) return false;
  if (::lstat(path_.c_str(), &named) != 0 || !same_file(open_file, named)) return false;
  if (::rename(path_.c_str(), target.c_str()) != 0) return false;
  path_ = target;
  // Make the new name itself durable, not only the file's data.
  const int directory = open_descriptor(parent_directory(target), O_RDONLY | O_DIRECTORY);
  if (directory >= 0) {
    ::fsync(directory);
    ::close(directory);
  }
  return true;
}

void File::close() {
  if (handle_ != kClosed) {
    ::close(descriptor(handle_));
    handle_ = kClosed;
  }
}

}  // namespace keelpost::files
