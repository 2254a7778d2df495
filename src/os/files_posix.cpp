#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "os/files.hpp"

namespace keelpost::files {
namespace {

// Write-back of the written part is started in windows of this size during a transfer, so that
// the final flush before the rename finds little left to do.
constexpr std::uint64_t kWriteBackWindow = 8u << 20;

int retry_open(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int descriptor(std::intptr_t handle) {
  return static_cast<int>(handle);
}

std::string parent_directory(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::optional<Metadata> metadata(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  Metadata result;
  result.length = static_cast<std::uint64_t>(info.st_size);
  result.is_directory = S_ISDIR(info.st_mode);
  // tv_nsec is never negative, so the whole seconds already are the floor.
  result.last_write = std::chrono::sys_seconds(std::chrono::seconds(info.st_mtim.tv_sec));
  return result;
}

std::optional<std::string> read_whole(const std::string& path) {
  const int fd = retry_open(path, O_RDONLY);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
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

bool rename_replace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return false;
  // Make the new name itself durable, not only the file's data.
  const int directory = retry_open(parent_directory(to), O_RDONLY | O_DIRECTORY);
  if (directory >= 0) {
    ::fsync(directory);
    ::close(directory);
  }
  return true;
}

std::string current_directory() {
  std::vector<char> buffer(4096);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) return std::string(buffer.data());
    if (errno != ERANGE) throw std::system_error(errno, std::generic_category(), "getcwd");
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

std::optional<File> File::create(const std::string& path) {
  const int fd = retry_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return std::nullopt;
  return File(fd);
}

std::optional<File> File::open_append(const std::string& path) {
  const int fd = retry_open(path, O_RDWR | O_APPEND);
  if (fd < 0) return std::nullopt;
  return File(fd);
}

std::optional<std::size_t> File::read_at(std::uint64_t offset, std::span<char> buffer) {
  for (;;) {
    const ssize_t n =
        ::pread(descriptor(handle_), buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::nullopt;
  }
}

bool File::seek(std::uint64_t offset) {
  if (::lseek(descriptor(handle_), static_cast<off_t>(offset), SEEK_SET) < 0) return false;
  written_ = flushed_ = offset;
  return true;
}

bool File::write_all(std::span<const char> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(descriptor(handle_), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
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

void File::close() {
  if (handle_ != kClosed) {
    ::close(descriptor(handle_));
    handle_ = kClosed;
  }
}

}  // namespace keelpost::files
