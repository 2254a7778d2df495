#include "platform/process.hpp"

namespace keelpost::process {

std::vector<std::string> command_line(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void prepare_standard_streams() {}

}  // namespace keelpost::process
