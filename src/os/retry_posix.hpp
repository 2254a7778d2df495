// A system call that a signal interrupted before it did anything is simply made again: an
// interruption is no failure. The one loop for every such call in this folder.
#pragma once

#include <cerrno>

namespace keelpost::posix {

// Calls `call` until it returns anything but a negative result with errno EINTR.
template <typename Call>
auto retry_interrupted(Call call) {
  for (;;) {
    const auto result = call();
    if (!(result < 0 && errno == EINTR)) return result;
  }
}

}  // namespace keelpost::posix
