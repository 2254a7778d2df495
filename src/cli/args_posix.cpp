// Outside Windows a backslash is an ordinary character of a file name.
#include "cli/args.hpp"

namespace keelpost::args {

bool is_path_separator(char c) {
  return c == '/';
}

}  // namespace keelpost::args
