// The unrecoverable stop: what the procedures cannot continue after. `main` catches it,
// writes the diagnostic to standard error, shuts the runtime down and exits with
// ExitStatus::Stop (exit_status.hpp).
#pragma once

#include <stdexcept>
#include <string>

namespace keelpost {

class Stop : public std::runtime_error {
 public:
  explicit Stop(const std::string& diagnostic)
      : std::runtime_error(diagnostic), diagnostic_(diagnostic) {}

  // The whole diagnostic. what() ends at the first NUL, which text from a file can carry.
  const std::string& diagnostic() const { return diagnostic_; }

 private:
  std::string diagnostic_;
};

}  // namespace keelpost
