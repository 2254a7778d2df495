#include "transfer.hpp"

#include <utility>

#include "output.hpp"
#include "progress.hpp"
#include "transfer_steps.hpp"

namespace keelpost {
namespace {

TransferOutcome failed(TransferFailure failure) {
  return {std::move(failure)};
}

// The request; nothing printed, no file touched. A client that cannot be built is no failure
// of this transfer but the program's.
std::variant<http::Response, TransferFailure> request(http::Client& client,
                                                      const std::string& url) {
  auto response = client.send(http::Method::Get, url);
  if (!response) {
    const http::Error& error = response.error();
    return TransferFailure{"Failed to GET from '" + url + "'", http::describe(error),
                           error.kind == http::ErrorKind::ClientNotBuilt};
  }
  if (!response->content_length()) {
    return TransferFailure{"Failed to get content length from '" + url + "'"};
  }
  return std::move(*response);
}

}  // namespace

namespace transfer_steps {

std::variant<Opened, TransferFailure> open_destination(const Destination& destination,
                                                       bool present) {
  Opened opened;
  const bool in_place = destination.mode == Destination::Mode::InPlace;
  if (present) {
    auto target = files::File::open_present(destination.target);
    const std::string cannot = "cannot open '" + destination.target + "' for appending";
    if (!target) return TransferFailure{cannot, target.error(), true};
    const auto length = target->length();
    if (!length)
      return TransferFailure{"cannot read the length of '" + destination.target + "'", std::nullopt,
                             true};
    // Every write goes after the existing content.
    if (!target->seek(*length)) {
      return TransferFailure{"cannot move to the end of '" + destination.target + "'", std::nullopt,
                             true};
    }
    opened.existing = *length;
    if (in_place) {
      opened.sink = std::move(*target);
      return opened;
    }
    opened.compared = std::move(*target);
  }
  // Whatever a killed run or someone else left under the staging name goes right before the
  // file is created; anything that cannot be removed makes the creation fail.
  if (!in_place) files::remove_file(destination.written);
  auto created = files::File::create_new(destination.written);
  if (!created) {
    return TransferFailure{"Failed to create file '" + destination.target + "'", created.error()};
  }
  opened.sink = std::move(*created);
  return opened;
}

}  // namespace transfer_steps

TransferOutcome download_file(http::Client& client, std::string_view url,
                              const Destination& destination, const BodyObserver& observe) {
  const std::string url_text(url);
  auto answer = request(client, url_text);
  if (auto* failure = std::get_if<TransferFailure>(&answer)) return failed(std::move(*failure));
  http::Response& response = std::get<http::Response>(answer);
  const std::uint16_t status = response.status();
  const std::uint64_t total = *response.content_length();

  // Declared in this order so that they are released in the order body, files, display.
  progress::Display display(total);
  display.set_style(progress::transfer_template, progress::transfer_progress_chars);
  display.set_message("Downloading " + url_text);

  print("Seeking in file.\n");
  const bool present = files::metadata(destination.target).has_value();
  print(present ? "File exists. Resuming.\n" : "Fresh file..\n");
  auto opening = transfer_steps::open_destination(destination, present);
  if (auto* failure = std::get_if<TransferFailure>(&opening)) return failed(std::move(*failure));
  transfer_steps::Opened& opened = std::get<transfer_steps::Opened>(opening);
  http::Body body = std::move(response).into_body();

  print("Commencing transfer\n");
  files::File* compared = nullptr;
  if (opened.existing) compared = opened.compared.is_open() ? &opened.compared : &opened.sink;
  const auto copy_failure = transfer_steps::copy_body(
      body, opened.sink, compared, opened.existing.value_or(0), total,
      [&display](std::uint64_t position) { display.set_position(position); }, observe);
  if (copy_failure) return failed(*copy_failure);

  display.finish("Downloaded " + url_text + " to " + destination.target);
  return {TransferDone{status, std::move(opened.sink)}};
}

}  // namespace keelpost
