#include "transfer/transfer.hpp"

#include <utility>

#include "os/disk_space.hpp"
#include "output.hpp"
#include "transfer/progress.hpp"
#include "transfer/transfer_steps.hpp"

namespace keelpost {

// A client that cannot be built is no failure of this transfer but the program's.
Expected<http::Response, TransferFailure> request_answer(http::Client& client, std::string_view url,
                                                         const std::vector<http::Header>& headers) {
  auto response = client.send(http::Method::Get, url, headers);
  if (!response) {
    const http::Error& error = response.error();
    return Unexpected(TransferFailure{"Failed to GET from '" + transfer_steps::shown(url) + "'",
                                      http::describe(error),
                                      error.kind == http::ErrorKind::ClientNotBuilt});
  }
  // Judged before anything else of the answer: its length would be the encoded one.
  if (const auto coding = transfer_steps::content_coding(*response)) {
    return Unexpected(TransferFailure{"Failed to GET from '" + transfer_steps::shown(url) +
                                      "': " + transfer_steps::encoded_answer(*coding)});
  }
  if (!response->content_length()) {
    return Unexpected(
        TransferFailure{"Failed to get content length from '" + transfer_steps::shown(url) + "'"});
  }
  return std::move(*response);
}

TransferOutcome download_file(http::Client& client, std::string_view url,
                              const Destination& destination, const BodyObserver& observe) {
  auto answer = request_answer(client, url);
  if (!answer) return Unexpected(std::move(answer).error());
  return receive_answer(std::move(*answer), url, destination, observe);
}

TransferOutcome receive_answer(http::Response response, std::string_view url,
                               const Destination& destination, const BodyObserver& observe) {
  const std::uint16_t status = response.status();
  const std::uint64_t length = *response.content_length();
  const bool continued = destination.mode == Destination::Mode::Continued;
  const std::uint64_t total = continued ? destination.from + length : length;
  const std::string url_shown = transfer_steps::shown(url);
  const std::string target_shown = transfer_steps::shown(destination.target);

  // A length that cannot fit is refused before anything is printed or written. (A present
  // target completed in place is counted whole: the check errs on the volume's side.)
  transfer_steps::Room room([&destination] { return disk_space::volume_for(destination.written); });
  if (auto fits = room.fit(length, target_shown); !fits) return Unexpected(std::move(fits).error());

  // Declared in this order so that they are released in the order body, files, display.
  progress::Display display(total);
  display.set_style(progress::transfer_template, progress::transfer_progress_chars);
  display.set_message("Downloading " + url_shown);
  if (continued) display.set_position(destination.from);

  print("Seeking in file.\n");
  const bool present = files::metadata(destination.target).has_value();
  print(present ? "File exists. Resuming.\n" : "Fresh file..\n");
  auto opening = transfer_steps::open_destination(destination, present);
  if (!opening) return Unexpected(std::move(opening).error());
  transfer_steps::Opened& opened = *opening;
  http::Body body = std::move(response).into_body();

  print("Commencing transfer\n");
  files::File* compared = nullptr;
  if (opened.existing) compared = opened.compared.is_open() ? &opened.compared : &opened.sink;
  auto copied = transfer_steps::copy_body(
      body, opened.sink, compared, continued ? opened.continued : opened.existing.value_or(0),
      total, room, [&display](std::uint64_t position) { display.set_position(position); }, observe);
  if (!copied) {
    TransferFailure failure = std::move(copied).error();
    if (room.cut()) {
      // What the body took is given back to the volume at once.
      opened.sink.close();
      files::remove_file(destination.written);
      failure.cause = failure.cause.value_or("") + "; the file was removed";
    }
    return Unexpected(std::move(failure));
  }

  display.finish("Downloaded " + url_shown + " to " + target_shown);
  return TransferDone{status, std::move(opened.sink)};
}

}  // namespace keelpost
