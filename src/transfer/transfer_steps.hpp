// The pieces of a transfer, each testable alone: opening its destination, the room it may take
// on its volume, and copying the body into it. download_file (transfer.cpp) puts them together
// with the request and the display.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "http/client.hpp"
#include "os/disk_space.hpp"
#include "os/files.hpp"
#include "transfer/transfer_types.hpp"

namespace keelpost::transfer_steps {

// A text from outside (a URL made from version.txt, say) as the messages and the display show
// it: cut after limits::kMaxQuotedBytes bytes, control characters written out.
std::string shown(std::string_view text);

// The content coding that `response` says its body is in, when it is one: keelpost asks for
// none and decodes none, so a body in any coding but identity (a cache that compresses anyway)
// is not the file, and must never be stored as it.
std::optional<std::string> content_coding(const http::Response& response);

// Why such an answer is refused, naming its coding: "the answer is encoded (gzip), which
// keelpost never asks for".
std::string encoded_answer(std::string_view coding);

// What a transfer leaves free on a volume of `size` bytes: limits::kKeptFreePercent of it, in
// whole MiB, at least limits::kKeptFreeFloor and at most limits::kKeptFreeCeiling.
std::uint64_t kept_free(std::uint64_t size);

// The room that a transfer's writes may take on their volume, so that the server cannot fill
// it, whatever it declares or sends.
class Room {
 public:
  // Tells how many bytes may still be written on the volume, and its size, or why that is not
  // known.
  using Query = std::function<files::Result<disk_space::Volume>()>;

  explicit Room(Query query) : query_(std::move(query)) {}

  // Before anything is written: whether `length` bytes fit with kept_free() to spare, or the
  // failure, naming `target`. When the volume cannot be asked, the writes find out.
  Expected<void, TransferFailure> fit(std::uint64_t length, std::string_view target);

  // Whether `bytes` more may be written now. The volume is asked again whenever the writes since
  // it was last asked could have taken half the room it had then, so that it is asked rarely
  // while there is room, and before every write close to the limit. Once this says no, the
  // body is cut, and cause() says why.
  bool take(std::uint64_t bytes);

  bool cut() const { return cut_; }
  const std::string& cause() const { return cause_; }

 private:
  Query query_;
  std::uint64_t unasked_ = 0;  // what may be written before the volume is asked again
  bool cut_ = false;
  std::string cause_;
};

// The destination, opened.
struct Opened {
  files::File sink;  // receives the body: the staging file, or the target itself
  // Staged with a present target: the target, only read, to compare with the answer.
  files::File compared;
  // Whether the target was present, and then what it held: the answer's first bytes must equal
  // them. In place, only the bytes after them are written.
  std::optional<std::uint64_t> existing;
  // Continued: what the target held, which the body follows.
  std::uint64_t continued = 0;
};

// Opens the destination: a staging file is created new (a leftover of that name removed just
// before), an absent target in place too; a present target is opened only when it is a plain
// file that nothing else names, and its failure ends the run.
Expected<Opened, TransferFailure> open_destination(const Destination& destination, bool present);

// Compares the start of the answer with what a present target already holds, chunk by chunk.
template <typename File>
class ExistingPrefix {
 public:
  ExistingPrefix(File& file, std::uint64_t length) : file_(file), remaining_(length) {}

  // Consumes the part of `chunk` that the file already holds; false on a mismatch or a failed
  // read.
  bool consume(std::span<const char>& chunk) {
    std::array<char, 65536> stored;
    while (remaining_ > 0 && !chunk.empty()) {
      const std::size_t want = static_cast<std::size_t>(
          std::min<std::uint64_t>({remaining_, chunk.size(), stored.size()}));
      const auto got = file_.read_at(offset_, std::span(stored.data(), want));
      if (!got || *got != want || !std::equal(stored.begin(), stored.begin() + want, chunk.begin()))
        return false;
      offset_ += want;
      remaining_ -= want;
      chunk = chunk.subspan(want);
    }
    return true;
  }

  // A present target longer than the answer is no start of it either.
  bool complete() const { return remaining_ == 0; }

 private:
  File& file_;
  std::uint64_t offset_ = 0;
  std::uint64_t remaining_;
};

// Copies the body into `sink` and flushes it. `compared`, when set, holds `existing` bytes that
// the answer must start with; when it is the sink itself (a target completed in place) only
// the bytes after them are written, otherwise the sink gets every byte. Each write is taken
// from `room` first. `on_position` is told the position after each chunk that brought new
// bytes, capped at `total`; `observe` sees every byte of the body once written.
template <typename Body, typename File>
Expected<void, TransferFailure> copy_body(Body& body, File& sink, File* compared,
                                          std::uint64_t existing, std::uint64_t total, Room& room,
                                          const std::function<void(std::uint64_t)>& on_position,
                                          const BodyObserver& observe) {
  const auto write_failed = Unexpected(TransferFailure{"Error while writing to file"});
  const bool in_place = compared == &sink;
  std::optional<ExistingPrefix<File>> prefix;
  if (compared != nullptr) prefix.emplace(*compared, existing);
  std::uint64_t position = std::min(existing, total);
  for (;;) {
    const http::Body::Item item = body.next();
    if (item.kind == http::Body::Kind::End) break;
    if (item.kind == http::Body::Kind::Error) {
      return Unexpected(TransferFailure{"Error while downloading file",
                                        http::describe(item.error.value_or(http::Error{}))});
    }
    // `fresh` is the part of the chunk that a present target does not hold yet.
    std::span<const char> fresh = item.data;
    if (prefix && !prefix->consume(fresh)) return write_failed;
    const std::span<const char> bytes = in_place ? fresh : item.data;
    if (!bytes.empty() && !room.take(bytes.size())) {
      return Unexpected(TransferFailure{write_failed.error().text, room.cause()});
    }
    if (!bytes.empty() && !sink.write_all(bytes)) return write_failed;
    if (observe) observe(item.data);
    if (fresh.empty()) continue;
    position = std::min(position + fresh.size(), total);
    on_position(position);
  }
  if (prefix && !prefix->complete()) return write_failed;
  // The data must be on stable storage before anyone renames the file into place; a failed
  // flush (a full disk found late) is a failed write.
  if (!sink.sync()) return write_failed;
  return {};
}

}  // namespace keelpost::transfer_steps
