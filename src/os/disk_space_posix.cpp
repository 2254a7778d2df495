#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include "os/disk_space.hpp"
#include "os/retry_posix.hpp"

namespace keelpost::disk_space {

files::Result<Volume> volume_for(const std::string& path) {
  // The directory, with its final slash: "/" stays the root.
  const std::size_t slash = path.find_last_of('/');
  const std::string directory = slash == std::string::npos ? "./" : path.substr(0, slash + 1);
  struct statvfs volume {};
  if (posix::retry_interrupted([&] { return ::statvfs(directory.c_str(), &volume); }) != 0) {
    return files::failure(std::strerror(errno));
  }
  // f_bavail, not f_bfree: the blocks that the file system keeps for root are no room to use.
  return Volume{static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize,
                static_cast<std::uint64_t>(volume.f_blocks) * volume.f_frsize};
}

}  // namespace keelpost::disk_space
