#include "transfer.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "os/files.hpp"
#include "output.hpp"
#include "progress.hpp"
#include "stop.hpp"

namespace keelpost {
namespace {

TransferOutcome failure(std::string text, std::optional<std::string> cause = std::nullopt) {
  return {TransferFailure{std::move(text), std::move(cause)}};
}

// A present target already holds `length` bytes. The answer carries the whole resource, so its
// first `length` bytes are compared with them: the target ends up equal to the resource, or the
// transfer fails and the target keeps what it had.
class ExistingPrefix {
 public:
  explicit ExistingPrefix(std::uint64_t length) : remaining_(length) {}

  // Consumes the part of `chunk` that the file already holds; false on a mismatch.
  bool consume(files::File& file, std::span<const char>& chunk) {
    std::array<char, 65536> stored;
    while (remaining_ > 0 && !chunk.empty()) {
      const std::size_t want = static_cast<std::size_t>(
          std::min<std::uint64_t>({remaining_, chunk.size(), stored.size()}));
      const auto got = file.read_at(offset_, std::span(stored.data(), want));
      if (!got || *got != want || !std::equal(stored.begin(), stored.begin() + want, chunk.begin()))
        return false;
      offset_ += want;
      remaining_ -= want;
      chunk = chunk.subspan(want);
    }
    return true;
  }

  bool complete() const { return remaining_ == 0; }

 private:
  std::uint64_t offset_ = 0;
  std::uint64_t remaining_;
};

}  // namespace

TransferOutcome download_file(http::Client& client, std::string_view url, std::string_view path,
                              std::string_view staging) {
  const std::string url_text(url);
  const std::string path_text(path);
  const bool in_place = staging == path;

  http::Result<http::Response> response = client.send(http::Method::Get, url_text);
  if (!response) {
    const http::Error& error = response.error();
    const std::string text = "Failed to GET from '" + url_text + "'";
    // A client that cannot be built is no failure of this transfer but the program's.
    if (error.kind == http::ErrorKind::ClientNotBuilt)
      throw Stop(text + ": " + http::describe(error));
    return failure(text, http::describe(error));
  }
  const std::optional<std::uint64_t> declared = response->content_length();
  if (!declared) return failure("Failed to get content length from '" + url_text + "'");

  const std::uint16_t status = response->status();
  const std::uint64_t total = *declared;

  // Declared in this order so that they are released in the order body, files, display.
  progress::Display display(total);
  display.set_style(progress::transfer_template, progress::transfer_progress_chars);
  display.set_message("Downloading " + url_text);
  files::File present;  // a present target: compared with the answer, or completed in place
  files::File out;      // the staging file, when the body goes to a file of its own
  std::uint64_t position = 0;
  http::Body body = std::move(*response).into_body();

  print("Seeking in file.\n");
  std::optional<ExistingPrefix> existing;
  if (!files::metadata(path_text)) {
    print("Fresh file..\n");
  } else {
    print("File exists. Resuming.\n");
    auto opened = files::File::open_append(path_text);
    if (!opened) throw Stop("cannot open '" + path_text + "' for appending");
    present = std::move(*opened);
    const auto current = files::metadata(path_text);
    if (!current) throw Stop("cannot read the metadata of '" + path_text + "'");
    if (!present.seek(current->length)) throw Stop("cannot move to the end of '" + path_text + "'");
    position = std::min(current->length, total);
    existing.emplace(current->length);
  }
  if (!existing || !in_place) {
    auto created = files::File::create(std::string(staging));
    if (!created) return failure("Failed to create file '" + path_text + "'");
    out = std::move(*created);
  }
  files::File& sink = out.is_open() ? out : present;

  print("Commencing transfer\n");
  for (;;) {
    const http::Body::Item item = body.next();
    if (item.kind == http::Body::Kind::End) break;
    if (item.kind == http::Body::Kind::Error) {
      return failure("Error while downloading file",
                     http::describe(item.error.value_or(http::Error{})));
    }
    // `fresh` is the part of the chunk that a present target does not hold yet. A staging file
    // gets every byte; a target completed in place only the fresh ones.
    std::span<const char> fresh = item.data;
    if (existing && !existing->consume(present, fresh)) {
      return failure("Error while writing to file");
    }
    const std::span<const char> bytes = in_place ? fresh : item.data;
    if (!bytes.empty() && !sink.write_all(bytes)) return failure("Error while writing to file");
    if (fresh.empty()) continue;
    position = std::min(position + fresh.size(), total);
    display.set_position(position);
  }
  // A present target longer than the answer is no start of it either.
  if (existing && !existing->complete()) return failure("Error while writing to file");
  // The data must be on stable storage before anyone renames the file into place; a failed
  // flush (a full disk found late) is a failed write.
  if (!sink.sync()) return failure("Error while writing to file");

  display.finish("Downloaded " + url_text + " to " + path_text);
  return {status};
}

}  // namespace keelpost
