// The unrecoverable stop: what the procedures cannot continue after. `main` catches it,
// writes the diagnostic to standard error, shuts the runtime down and exits with
// ExitStatus::Stop (exit_status.hpp).
#pragma once

#include <stdexcept>
#include <string>

namespace keelpost {

class Stop : public std::runtime_error {
 public:
  explicit Stop(const std::string& diagnostic) : std::runtime_error(diagnostic) {}
};

}  // namespace keelpost
