// The hold is a write lock on the lock file in the directory, which the run creates (or finds,
// left by a killed run) and removes when it ends. Every run takes this same lock, whatever its
// rights, and only an account that may write the directory can take it:
// - a write lock needs the file open for writing, and the file is made so that exactly the
//   accounts that may write the directory may open it at all (its owner and group those of the
//   directory, read and write for the classes that may write the directory, nothing for the
//   others), so no other account can hold it, not even with a read lock;
// - a lock file that someone else made readable or writable beyond that is no run's: it is
//   replaced (only an account that may write the directory can plant or replace one);
// - the lock belongs to the open file, not to the name, and the kernel drops it with the last
//   descriptor, that is when the process ends, however it ends.
// Locks on the directory itself, which any account that can read it could take, play no part.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/directory_hold.hpp"
#include "os/names_posix.hpp"
#include "os/retry_posix.hpp"

namespace keelpost::directory_hold {
namespace {

using posix::retry_interrupted;

// A name that two runs may race for: one that the holder removed while another opened it
// is taken again, a few times at most.
constexpr int kLockFileAttempts = 8;

// Open-file-description locks where the system has them: they belong to the open file like a
// flock, so a second open of the same file, even in this process, cannot take the lock again.
#ifdef F_OFD_SETLK
constexpr int kSetLock = F_OFD_SETLK;
#else
constexpr int kSetLock = F_SETLK;
#endif

int open_descriptor(const char* path, int flags, mode_t mode = 0) {
  return retry_interrupted([&] { return ::open(path, flags | O_CLOEXEC, mode); });
}

// The permissions that give the file to exactly the classes that may write the directory.
mode_t lock_file_mode(const struct stat& directory) {
  mode_t mode = S_IRUSR | S_IWUSR;
  if ((directory.st_mode & S_IWGRP) != 0) mode |= S_IRGRP | S_IWGRP;
  if ((directory.st_mode & S_IWOTH) != 0) mode |= S_IROTH | S_IWOTH;
  return mode;
}

// Whether a lock file found in place may be some run's: no class of accounts may open it that
// may not write the directory. (Its owner is an account that could create it there.)
bool as_a_run_makes_it(const struct stat& file, const struct stat& directory) {
  const mode_t beyond = (file.st_mode & 077) & ~lock_file_mode(directory);
  const bool group_matches = (file.st_mode & 070) == 0 || file.st_gid == directory.st_gid;
  return beyond == 0 && group_matches;
}

// A new lock file takes the directory's owner and group where the run may give them (root may;
// an account that is in the group may give the group), and the directory's write classes.
void shape_new_lock_file(int fd, const struct stat& directory) {
  if (::fchown(fd, directory.st_uid, directory.st_gid) != 0) {
    if (::fchown(fd, static_cast<uid_t>(-1), directory.st_gid) != 0) {
      ::fchmod(fd, S_IRUSR | S_IWUSR);
      return;
    }
  }
  ::fchmod(fd, lock_file_mode(directory));
}

enum class Locked { Yes, Busy, Failed };

Locked write_lock(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (retry_interrupted([&] { return ::fcntl(fd, kSetLock, &lock); }) == 0) return Locked::Yes;
  return errno == EAGAIN || errno == EACCES ? Locked::Busy : Locked::Failed;
}

// A new lock file that appears under its name only whole: made without a name, given its owner,
// group and mode, locked, and then linked under `path`. Made with a name first, it would be this
// run's alone until its mode was set, and a run of another account that found it then would be
// refused its open ("Permission denied") instead of seeing the hold.
struct Whole {
  enum class Result {
    Linked,       // `fd` is the lock file, named `path`, locked
    NameTaken,    // another lock file has the name
    Unsupported,  // the file system or the system cannot make a file without a name
    LockFailed,   // the lock itself was refused: `error` says why
  };
  Result result;
  int fd = -1;
  int error = 0;
};

Whole create_whole(const std::string& path, const struct stat& directory) {
#ifdef O_TMPFILE
  const int fd = open_descriptor(".", O_RDWR | O_TMPFILE, S_IRUSR | S_IWUSR);
  if (fd < 0) return {Whole::Result::Unsupported};
  shape_new_lock_file(fd, directory);
  if (write_lock(fd) != Locked::Yes) {
    const int error = errno;
    ::close(fd);
    return {Whole::Result::LockFailed, -1, error};
  }
  // The descriptor's own entry in /proc gives it a name without any right beyond this run's.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    return {Whole::Result::Linked, fd};
  }
  const int error = errno;
  ::close(fd);
  return {error == EEXIST ? Whole::Result::NameTaken : Whole::Result::Unsupported};
#else
  (void)path;
  (void)directory;
  return {Whole::Result::Unsupported};
#endif
}

}  // namespace

Hold Hold::take(std::string_view lock_file) {
  const std::string path(lock_file);
  struct stat directory {};
  if (::stat(".", &directory) != 0) return Hold(Outcome::Unavailable, std::strerror(errno));

  for (int attempt = 0; attempt < kLockFileAttempts; ++attempt) {
    // O_NOFOLLOW and O_NONBLOCK: a link is refused, a FIFO neither waits nor is used.
    bool created = true;
    bool locked = false;
    int fd = -1;
    const Whole whole = create_whole(path, directory);
    switch (whole.result) {
      case Whole::Result::Linked:
        fd = whole.fd;
        locked = true;
        break;
      case Whole::Result::NameTaken:
        errno = EEXIST;
        break;
      case Whole::Result::LockFailed:
        return Hold(Outcome::Unavailable, std::strerror(whole.error));
      case Whole::Result::Unsupported:
        fd = open_descriptor(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        break;
    }
    if (fd < 0 && errno == EEXIST) {
      created = false;
      fd = open_descriptor(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK);
      if (fd < 0 && errno == ENOENT) continue;  // the holder just removed it
    }
    if (fd < 0) {
      const int error = errno;
      if (error == ELOOP || error == EISDIR) return Hold(Outcome::NotPlainFile);
      // What may not be opened for writing may still be no plain file (a FIFO of someone else).
      struct stat named {};
      if (!created && ::lstat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) {
        return Hold(Outcome::NotPlainFile);
      }
      return Hold(Outcome::Unavailable, std::strerror(error));
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) {
      ::close(fd);
      return Hold(Outcome::NotPlainFile);
    }
    if (created && !locked) {
      shape_new_lock_file(fd, directory);
    } else if (!created && !as_a_run_makes_it(info, directory)) {
      // Not one a run made, so nobody's hold: replace it, so that it cannot give the hold to
      // an account that may not write the directory.
      if (posix::still_names(AT_FDCWD, path.c_str(), fd)) ::unlink(path.c_str());
      ::close(fd);
      continue;
    }
    switch (locked ? Locked::Yes : write_lock(fd)) {
      case Locked::Yes:
        break;
      case Locked::Busy:
        ::close(fd);
        return Hold(Outcome::HeldByAnother);
      case Locked::Failed: {
        const int error = errno;
        if (created && posix::still_names(AT_FDCWD, path.c_str(), fd)) ::unlink(path.c_str());
        ::close(fd);
        return Hold(Outcome::Unavailable, std::strerror(error));
      }
    }
    // The run that held it before may have removed the name meanwhile, and a third may
    // have created it anew: the hold counts only on the file that the name still refers to.
    if (posix::still_names(AT_FDCWD, path.c_str(), fd)) return Hold(fd, path);
    ::close(fd);
  }
  return Hold(Outcome::Unavailable, "the lock file keeps changing");
}

void Hold::release() {
  const int fd = static_cast<int>(handle_);
  // Removed while still locked, so no other run can take a file that is about to go; and only
  // if the name is still this file.
  if (posix::still_names(AT_FDCWD, lock_file_.c_str(), fd)) ::unlink(lock_file_.c_str());
  ::close(fd);
  handle_ = kNone;
}

}  // namespace keelpost::directory_hold
