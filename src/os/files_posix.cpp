#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "os/files.hpp"
#include "os/names_posix.hpp"
#include "os/retry_posix.hpp"

namespace keelpost::files {
namespace {

using posix::retry_interrupted;

// Write-back of the written part is started in windows of this size during a transfer, so that
// the final flush before the rename finds little left to do.
constexpr std::uint64_t kWriteBackWindow = 8u << 20;

// What a file this program creates may be, at most: written by its owner only, whatever the
// umask (one of 000, as a service or a script may run with, takes nothing away). Given at
// creation, so the file is never writable by others even for a moment.
constexpr mode_t kCreatedMode = S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH;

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

Unexpected<ReadFailure> read_failure(ReadFailure::Kind kind, std::string system = {}) {
  return Unexpected(ReadFailure{kind, std::move(system)});
}

Expected<std::string, ReadFailure> read_whole_at(int at, const std::string& name,
                                                 std::uint64_t limit) {
  // Only a regular file: a FIFO planted under the name would make the run wait for ever, and a
  // device such as /dev/zero would never end. O_NONBLOCK keeps the open itself from waiting.
  const int fd = retry_interrupted(
      [&] { return ::openat(at, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) {
    if (errno == ELOOP) return read_failure(ReadFailure::Kind::Link);
    return read_failure(ReadFailure::Kind::Unreadable, system_text(errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0)
    return read_failure(ReadFailure::Kind::Unreadable, system_text(errno));
  if (!S_ISREG(info.st_mode)) return read_failure(ReadFailure::Kind::NotRegular);
  // A sparse file can claim any length without using the disk: the length decides first, and
  // the read stops one byte past the limit whatever the file does meanwhile.
  if (static_cast<std::uint64_t>(info.st_size) > limit)
    return read_failure(ReadFailure::Kind::TooLarge);
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = retry_interrupted([&] { return ::read(fd, buffer, sizeof buffer); });
    if (n < 0) return read_failure(ReadFailure::Kind::Unreadable, system_text(errno));
    if (n == 0) break;
    if (content.size() + static_cast<std::size_t>(n) > limit)
      return read_failure(ReadFailure::Kind::TooLarge);
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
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

Expected<std::string, ReadFailure> read_whole(const std::string& path, std::uint64_t limit) {
  return read_whole_at(AT_FDCWD, path, limit);
}

bool remove_file(const std::string& path) {
  return ::unlink(path.c_str()) == 0;
}

Result<std::string> current_directory() {
  std::vector<char> buffer(4096);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) return std::string(buffer.data());
    if (errno != ERANGE) return failure(system_text(errno));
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
  const int fd = open_descriptor(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, kCreatedMode);
  if (fd < 0) return failure(system_text(errno));
  File file(fd, path);
  file.name_ = path;
  return file;
}

namespace {

// The checks of open_present on the open file, whose type and owner are read from the file
// itself, so that nothing can swap the name in between. Nothing when it may be used.
std::optional<std::string> refuse_present(int fd, File::Use use) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return system_text(errno);
  if (!S_ISREG(info.st_mode)) return "it is not a regular file";
  if (info.st_nlink != 1) return "another name refers to the same file";
  if (use == File::Use::Complete) {
    // Whoever else made it, or may write it, may also hold it open and change it after the
    // run has checked what it holds.
    if (info.st_uid != ::geteuid()) return "it belongs to another account";
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "other accounts may write it";
  }
  return std::nullopt;
}

}  // namespace

Result<File> File::open_present(const std::string& path, Use use) {
  return open_present_at(kClosed, path, path, use);
}

Result<File> File::open_present_at(std::intptr_t at, const std::string& name,
                                   const std::string& path, Use use) {
  // O_NONBLOCK: opening a FIFO (or a device) must neither wait for a peer nor act on it.
  const int access = use == Use::Complete ? O_RDWR | O_APPEND : O_RDONLY;
  const int in = at == kClosed ? AT_FDCWD : descriptor(at);
  const int fd = retry_interrupted(
      [&] { return ::openat(in, name.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
  if (fd < 0) {
    if (errno == ELOOP) return failure("it is a symbolic link");
    return failure(system_text(errno));
  }
  File file(fd, path);
  if (auto refused = refuse_present(fd, use)) return failure(*refused);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return failure(system_text(errno));
  }
  file.adopt_directory(at, name);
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
  return move(kClosed, target, target);
}

bool File::rename_to(const Directory& into, std::string_view name) {
  return move(into.handle_, name, into.path_of(name));
}

bool File::move(NativeHandle at, std::string_view name, const std::string& target) {
  // The name must still be this file: whoever can write the directory could have put something
  // else there since it was created, and that must not become the target.
  const int from = directory_ == kClosed ? AT_FDCWD : descriptor(directory_);
  const int to = at == kClosed ? AT_FDCWD : descriptor(at);
  const std::string new_name(name);
  if (!posix::still_names(from, name_.c_str(), descriptor(handle_))) return false;
  if (::renameat(from, name_.c_str(), to, new_name.c_str()) != 0) return false;
  // Someone who may write the directory could still swap the name between that check and the
  // rename. Where they cannot write the target directory, this check is exact: what the rename
  // put there is removed again if it is not this file.
  if (!posix::still_names(to, new_name.c_str(), descriptor(handle_))) {
    ::unlinkat(to, new_name.c_str(), 0);
    return false;
  }
  adopt_directory(at, new_name);
  path_ = target;
  // Make the new name itself durable, not only the file's data.
  const int directory = at == kClosed
                            ? open_descriptor(parent_directory(target), O_RDONLY | O_DIRECTORY)
                            : retry_interrupted([&] {
                                return ::openat(to, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                              });
  if (directory >= 0) {
    ::fsync(directory);
    ::close(directory);
  }
  return true;
}

bool File::link_to(const Directory& into, std::string_view name) {
  const int from = directory_ == kClosed ? AT_FDCWD : descriptor(directory_);
  const int to = descriptor(into.handle_);
  const std::string new_name(name);
  if (!posix::still_names(from, name_.c_str(), descriptor(handle_))) return false;
  // Flags 0: a link under the old name would itself be linked, which the check after refuses.
  if (::linkat(from, name_.c_str(), to, new_name.c_str(), 0) != 0) return false;
  if (!posix::still_names(to, new_name.c_str(), descriptor(handle_))) {
    ::unlinkat(to, new_name.c_str(), 0);
    return false;
  }
  return true;
}

void File::adopt_directory(NativeHandle at, const std::string& name) {
  if (directory_ != kClosed && directory_ != at) ::close(descriptor(directory_));
  directory_ = at == kClosed || at == directory_ ? at : ::fcntl(descriptor(at), F_DUPFD_CLOEXEC, 0);
  name_ = name;
}

void File::close() {
  if (handle_ != kClosed) {
    ::close(descriptor(handle_));
    handle_ = kClosed;
  }
  if (directory_ != kClosed) {
    ::close(descriptor(directory_));
    directory_ = kClosed;
  }
}

// --- Directory ------------------------------------------------------------------------------

Result<Directory> Directory::open(const std::string& path) {
  // O_PATH: only search permission is needed, and the descriptor serves the *at calls alone.
  const int fd = open_descriptor(path, O_PATH | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) {
    const int error = errno;
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
      return failure("it is a symbolic link");
    }
    return failure(system_text(error));
  }
  return Directory(fd, path);
}

Directory::~Directory() {
  if (handle_ != kClosed) ::close(descriptor(handle_));
}

Expected<std::string, ReadFailure> Directory::read_whole(std::string_view name,
                                                         std::uint64_t limit) const {
  return read_whole_at(descriptor(handle_), std::string(name), limit);
}

Result<File> Directory::create_new(std::string_view name) const {
  const std::string in_here(name);
  const int fd = retry_interrupted([&] {
    return ::openat(descriptor(handle_), in_here.c_str(),
                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kCreatedMode);
  });
  if (fd < 0) return failure(system_text(errno));
  File file(fd, path_of(name));
  file.adopt_directory(handle_, in_here);
  return file;
}

Result<File> Directory::open_present(std::string_view name, File::Use use) const {
  return File::open_present_at(handle_, std::string(name), path_of(name), use);
}

bool Directory::remove(std::string_view name) const {
  return ::unlinkat(descriptor(handle_), std::string(name).c_str(), 0) == 0;
}

}  // namespace keelpost::files
