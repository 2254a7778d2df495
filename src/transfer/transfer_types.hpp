// What a transfer and its steps share: where the body goes, who sees its bytes, and why a
// transfer fails.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace keelpost {

// Why a transfer failed: one of its fixed texts, which the user is shown, and, when known, the
// cause behind it (what the network, the server or the file system did), for a stop's
// diagnostic only. `ends_run`: no caller can go on after it (a present target that cannot be
// used, a client that cannot be built), so the run stops whoever asked for the transfer.
struct TransferFailure {
  explicit TransferFailure(std::string text, std::optional<std::string> cause = std::nullopt,
                           bool ends_run = false)
      : text(std::move(text)), cause(std::move(cause)), ends_run(ends_run) {}

  std::string text;  // one line of English, without a line break
  std::optional<std::string> cause;
  bool ends_run = false;

  // The text, followed by the cause when there is one.
  std::string diagnostic() const { return cause ? text + ": " + *cause : text; }
};

// Where the body goes. `target` is the file it is meant for: the messages name it, and whether
// it is present decides between a fresh file and a resumed one.
struct Destination {
  enum class Mode {
    // The body goes to `staging`, created new beside the target; a present target is only
    // compared with the answer, never written. The caller renames the staging file into place.
    Staged,
    // The body goes to the target itself: created new when absent, completed when present.
    InPlace,
    // The target holds the first `from` bytes of a file, and the body is the rest of it: it is
    // written after them. The target must be present, this run's own, and that long.
    Continued,
  };

  static Destination staged(std::string target, std::string staging) {
    return {Mode::Staged, std::move(target), std::move(staging)};
  }
  static Destination in_place(std::string target) { return {Mode::InPlace, target, target}; }
  static Destination continued(std::string target, std::uint64_t from) {
    return {Mode::Continued, target, target, from};
  }

  Mode mode;
  std::string target;
  std::string written;     // the file that receives the body: the staging file, or the target
  std::uint64_t from = 0;  // Continued: what the target holds already
};

// Sees every byte of the body once, in order, right after it was written.
using BodyObserver = std::function<void(std::span<const char>)>;

}  // namespace keelpost
