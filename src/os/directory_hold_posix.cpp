// The hold is a flock on the directory itself: no file is created, and the kernel drops the
// lock with the last descriptor of the open directory, that is when the process ends. A
// directory that may be written and searched but not read cannot be opened for a flock; there
// the hold is a flock on a lock file that the run creates (or finds, left by a killed run) and
// removes when it ends.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/directory_hold.hpp"
#include "os/retry_posix.hpp"

namespace keelpost::directory_hold {
namespace {

using posix::retry_interrupted;

const std::string kLockPath(kLockFile);

// A name that two runs may race for: one that the holder removed while another opened it
// is taken again, a few times at most.
constexpr int kLockFileAttempts = 8;

int open_descriptor(const char* path, int flags, mode_t mode = 0) {
  return retry_interrupted([&] { return ::open(path, flags | O_CLOEXEC, mode); });
}

// Locks `fd` without waiting; on failure closes it and says why.
int lock(int fd, Outcome& outcome, std::string& reason) {
  if (retry_interrupted([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0) return fd;
  const int error = errno;
  ::close(fd);
  if (error == EWOULDBLOCK) {
    outcome = Outcome::HeldByAnother;
  } else {
    outcome = Outcome::Unavailable;
    reason = std::strerror(error);
  }
  return -1;
}

bool names(const char* path, int fd) {
  struct stat open_file {
  }, named{};
  return ::fstat(fd, &open_file) == 0 && ::lstat(path, &named) == 0 &&
         open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

}  // namespace

Hold Hold::take() {
  Outcome outcome = Outcome::Unavailable;
  std::string reason;
  const int directory = open_descriptor(".", O_RDONLY | O_DIRECTORY);
  if (directory >= 0) {
    const int held = lock(directory, outcome, reason);
    if (held >= 0) return Hold(held, false);
    return Hold(outcome, reason);
  }
  if (errno != EACCES) return Hold(Outcome::Unavailable, std::strerror(errno));

  for (int attempt = 0; attempt < kLockFileAttempts; ++attempt) {
    // Read-only is enough for a flock, so a lock file that another account's run created serves
    // too. O_NOFOLLOW and O_NONBLOCK: a link is refused, a FIFO neither waits nor is used.
    const int fd =
        open_descriptor(kLockPath.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) {
      if (errno == ELOOP || errno == EISDIR) return Hold(Outcome::NotPlainFile);
      return Hold(Outcome::Unavailable, std::strerror(errno));
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) {
      ::close(fd);
      return Hold(Outcome::NotPlainFile);
    }
    const int held = lock(fd, outcome, reason);
    if (held < 0) return Hold(outcome, reason);
    // The run that held it before may have removed the name meanwhile, and a third may
    // have created it anew: the hold counts only on the file that the name still refers to.
    if (names(kLockPath.c_str(), fd)) return Hold(held, true);
    ::close(fd);
  }
  return Hold(Outcome::Unavailable, "the lock file keeps changing");
}

void Hold::release() {
  const int fd = static_cast<int>(handle_);
  // Removed while still locked, so no other run can take a file that is about to go; and only
  // if the name is still this file.
  if (lock_file_ && names(kLockPath.c_str(), fd)) ::unlink(kLockPath.c_str());
  ::close(fd);
  handle_ = kNone;
}

}  // namespace keelpost::directory_hold
