// Fetching one resource of the update server into one local file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "http/client.hpp"

namespace keelpost {

// Why a transfer failed: one of its fixed texts, which the user is shown, and, when known, the
// cause behind it (what the network or the server did), for a stop's diagnostic only.
struct TransferFailure {
  std::string text;  // one line of English, without a line break
  std::optional<std::string> cause;

  // The text, followed by the cause when there is one.
  std::string diagnostic() const { return cause ? text + ": " + *cause : text; }
};

// What a transfer ends with: the final status of its GET, or why it failed.
struct TransferOutcome {
  std::variant<std::uint16_t, TransferFailure> value;

  bool completed() const { return std::holds_alternative<std::uint16_t>(value); }
  std::uint16_t status() const { return std::get<std::uint16_t>(value); }
  const TransferFailure& failure() const { return std::get<TransferFailure>(value); }
};

// Sends a GET for `url` on `client` and streams the body into the file `staging`, with the
// progress display. The messages name `path`, the file that the body is meant for, and whether
// `path` is present decides between a fresh file and a resumed one. A status is returned only
// once `staging` holds the whole body, flushed to stable storage and closed, ready to be renamed
// onto `path` (or elsewhere) in one step; a failure leaves in it what was written. With `staging`
// equal to `path`, a present target is completed in place.
TransferOutcome download_file(http::Client& client, std::string_view url, std::string_view path,
                              std::string_view staging);

}  // namespace keelpost
