// One run per directory: an exclusive hold on the current directory for as long as the run
// works there, carried by a lock file in it that is never opened through a link, and released
// by the operating system however the process ends (exit, crash, kill, power loss), so that
// there is never a stale hold to clear by hand.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace keelpost::directory_hold {

enum class Outcome {
  Held,           // this process holds the directory now
  HeldByAnother,  // another process holds it
  NotPlainFile,   // the lock file is a link, a directory or something else that is no plain file
  Unavailable,    // the hold cannot be taken here; the reason says why
};

class Hold {
 public:
  // Takes the hold on the current directory without waiting, with the lock file `lock_file`.
  static Hold take(std::string_view lock_file);

  Hold(Hold&&) noexcept;
  Hold& operator=(Hold&&) = delete;
  // Gives the hold up, removing the lock file that this process held.
  ~Hold();

  Outcome outcome() const { return outcome_; }
  // Unavailable: the system's text.
  const std::string& reason() const { return reason_; }

 private:
  using NativeHandle = std::intptr_t;
  static constexpr NativeHandle kNone = -1;

  Hold(Outcome outcome, std::string reason = {}) : outcome_(outcome), reason_(std::move(reason)) {}
  Hold(NativeHandle handle, std::string_view lock_file)
      : outcome_(Outcome::Held), handle_(handle), lock_file_(lock_file) {}
  void release();

  Outcome outcome_;
  std::string reason_;
  NativeHandle handle_ = kNone;  // the open lock file: a descriptor or a HANDLE
  std::string lock_file_;        // its name, removed on release (POSIX)
};

}  // namespace keelpost::directory_hold
