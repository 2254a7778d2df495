// Whether a name still refers to an open file: what a rename or a removal checks first, so that
// it acts on the file this run opened and on nothing that someone put under the name since. A
// link under the name is the link, never what it points to. The one such check in this folder.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

namespace keelpost::posix {

// Whether `name`, looked up in the directory `directory` (AT_FDCWD: the current one), is the
// file open as `fd`.
inline bool still_names(int directory, const char* name, int fd) {
  struct stat open_file {
  }, named{};
  return ::fstat(fd, &open_file) == 0 &&
         ::fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

}  // namespace keelpost::posix
