// What a hold does alike on every platform; taking and releasing it are per platform.
#include "os/directory_hold.hpp"

#include <utility>

namespace keelpost::directory_hold {

Hold::Hold(Hold&& other) noexcept
    : outcome_(other.outcome_),
      reason_(std::move(other.reason_)),
      handle_(std::exchange(other.handle_, kNone)),
      lock_file_(std::move(other.lock_file_)) {}

Hold::~Hold() {
  if (handle_ != kNone) release();
}

}  // namespace keelpost::directory_hold
