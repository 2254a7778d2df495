// One run per directory: an exclusive hold on the current directory, kept for the rest of the
// process and released by the operating system however the process ends (exit, crash, kill,
// power loss), so that there is never a stale hold to clear by hand.
#pragma once

namespace keelpost::directory_hold {

enum class Outcome {
  Held,           // this process holds the directory now
  HeldByAnother,  // another process holds it
  Unavailable,    // the system offers no hold here (no access to the directory, say)
};

// Takes the hold on the current directory without waiting.
Outcome take();

}  // namespace keelpost::directory_hold
