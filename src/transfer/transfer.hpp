// Fetching one resource of the update server into one local file.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "http/client.hpp"
#include "limits.hpp"
#include "os/files.hpp"
#include "transfer/transfer_types.hpp"

namespace keelpost {

// What every client of the program enforces, from the table of limits.
inline constexpr http::Limits kClientLimits{limits::kStallLimit, limits::kRedirectLimit,
                                            limits::kLongestUrl, limits::kChunkCapacity};

// A transfer that got a whole answer: its status, and the file that holds the body, flushed to
// stable storage and still open, for the caller to rename into place (or to drop).
struct TransferDone {
  std::uint16_t status;
  files::File file;
};

// What a transfer ends with: the final status of its GET with the file, or why it failed.
using TransferOutcome = Expected<TransferDone, TransferFailure>;

// Sends a GET for `url` on `client` and streams the body to `destination`, with the progress
// display. A status is returned only once the file holds the whole body, flushed; a failure
// leaves in it what was written, except where the body was cut to keep its volume from
// filling: that file is removed. The messages quote `url` and the target with their control
// characters written out.
TransferOutcome download_file(http::Client& client, std::string_view url,
                              const Destination& destination, const BodyObserver& observe = {});

// download_file in its two halves, for a caller that decides on the answer's head first.
// The answer to a GET of `url` with `headers`, before any of its body: a response that declares
// its length, or why there is none (the failure texts of download_file). Nothing is printed and
// no file is touched.
Expected<http::Response, TransferFailure> request_answer(
    http::Client& client, std::string_view url, const std::vector<http::Header>& headers = {});
// The body of `response`, the answer to `url`, into `destination`, with the steps and the
// display. Continued, the display starts where the target ends, and goes to its whole length.
TransferOutcome receive_answer(http::Response response, std::string_view url,
                               const Destination& destination, const BodyObserver& observe = {});

}  // namespace keelpost
