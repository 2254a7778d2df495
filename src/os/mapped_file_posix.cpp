#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "os/mapped_file.hpp"
#include "os/retry_posix.hpp"

namespace keelpost::mapping {
namespace {

Error system_error(Failure failure, int error) {
  return Error{failure, std::strerror(error)};
}

}  // namespace

Expected<MappedFile, Error> MappedFile::open(const std::string& path) {
  // O_NOFOLLOW: a link of that name fails with ELOOP rather than being followed. O_NONBLOCK: a
  // FIFO opens at once instead of waiting for a writer, and is then refused for its type, read
  // from the open file itself so that nothing can swap the name in between.
  const int fd = posix::retry_interrupted([&] {
    return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  });
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT) return Unexpected(Error{Failure::Missing, {}});
    if (error == ELOOP) return Unexpected(Error{Failure::Link, {}});
    return Unexpected(system_error(Failure::Unreadable, error));
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    return Unexpected(system_error(Failure::Unreadable, error));
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return Unexpected(Error{Failure::NotRegular, {}});
  }
  MappedFile file;
  if (info.st_size == 0) {
    ::close(fd);  // mmap takes no empty range: no bytes, and nothing mapped
    return file;
  }
  if (static_cast<std::uintmax_t>(info.st_size) > SIZE_MAX) {
    ::close(fd);
    return Unexpected(Error{Failure::TooLarge, {}});
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  const int error = errno;
  ::close(fd);  // the mapping keeps the file
  if (data == MAP_FAILED) return Unexpected(system_error(Failure::MapFailed, error));
  file.data_ = static_cast<const char*>(data);
  file.size_ = size;
  return file;
}

void MappedFile::release() {
  if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace keelpost::mapping
