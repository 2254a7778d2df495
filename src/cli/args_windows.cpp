// Windows takes both slashes between the components of a path.
#include "cli/args.hpp"

namespace keelpost::args {

bool is_path_separator(char c) {
  return c == '/' || c == '\\';
}

}  // namespace keelpost::args
