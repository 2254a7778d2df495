// Fetching one resource of the update server into one local file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "http/client.hpp"
#include "os/files.hpp"

namespace keelpost {

// A URL is quoted in a message or a diagnostic up to this many bytes, then cut: version.txt can
// make it as long as it likes.
inline constexpr std::size_t kQuotedUrl = 300;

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
  };

  static Destination staged(std::string target, std::string staging) {
    return {Mode::Staged, std::move(target), std::move(staging)};
  }
  static Destination in_place(std::string target) { return {Mode::InPlace, target, target}; }

  Mode mode;
  std::string target;
  std::string written;  // the file that receives the body: the staging file, or the target
};

// A transfer that got a whole answer: its status, and the file that holds the body, flushed to
// stable storage and still open, for the caller to rename into place (or to drop).
struct TransferDone {
  std::uint16_t status;
  files::File file;
};

// What a transfer ends with: the final status of its GET with the file, or why it failed.
struct TransferOutcome {
  std::variant<TransferDone, TransferFailure> value;

  bool completed() const { return std::holds_alternative<TransferDone>(value); }
  std::uint16_t status() const { return std::get<TransferDone>(value).status; }
  files::File& file() { return std::get<TransferDone>(value).file; }
  const TransferFailure& failure() const { return std::get<TransferFailure>(value); }
};

// Sees every byte of the body once, in order, right after it was written.
using BodyObserver = std::function<void(std::span<const char>)>;

// Sends a GET for `url` on `client` and streams the body to `destination`, with the progress
// display. A status is returned only once the file holds the whole body, flushed; a failure
// leaves in it what was written, except where the body was cut to keep its volume from
// filling: that file is removed. The messages quote `url` and the target with their control
// characters written out.
TransferOutcome download_file(http::Client& client, std::string_view url,
                              const Destination& destination, const BodyObserver& observe = {});

}  // namespace keelpost
