// The hold is a flock on the directory itself: no file is created, and the kernel drops the
// lock with the last descriptor of the open directory, that is when the process ends.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "os/directory_hold.hpp"

namespace keelpost::directory_hold {

Outcome take() {
  int fd;
  do {
    fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Outcome::Unavailable;
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked == 0) return Outcome::Held;  // the descriptor stays open until the process ends
  const int error = errno;
  ::close(fd);
  return error == EWOULDBLOCK ? Outcome::HeldByAnother : Outcome::Unavailable;
}

}  // namespace keelpost::directory_hold
