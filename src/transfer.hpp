// Fetching one resource of the update server into one local file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "http/client.hpp"

namespace keelpost {

// What a transfer ends with: the final status of its GET, or one line of English that says why
// it failed (without a line break).
struct TransferOutcome {
  std::variant<std::uint16_t, std::string> value;

  bool completed() const { return std::holds_alternative<std::uint16_t>(value); }
  std::uint16_t status() const { return std::get<std::uint16_t>(value); }
  const std::string& failure() const { return std::get<std::string>(value); }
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
