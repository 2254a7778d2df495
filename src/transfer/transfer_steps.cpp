#include "transfer/transfer_steps.hpp"

#include <algorithm>
#include <utility>

#include "limits.hpp"
#include "text/ascii.hpp"
#include "text/quote.hpp"

namespace keelpost::transfer_steps {
namespace {

// What may be written on `volume`.
std::uint64_t usable(const disk_space::Volume& volume) {
  const std::uint64_t kept = kept_free(volume.size);
  return volume.available > kept ? volume.available - kept : 0;
}

// What a refusal says of the volume.
std::string volume_text(const disk_space::Volume& volume) {
  return "its volume has " + std::to_string(volume.available) + " bytes free, where " +
         std::to_string(kept_free(volume.size) >> 20) + " MiB must stay free";
}

}  // namespace

std::uint64_t kept_free(std::uint64_t size) {
  const std::uint64_t mib = std::uint64_t{1} << 20;
  // In whole MiB first, so that the product cannot overflow.
  const std::uint64_t share = size / mib * limits::kKeptFreePercent / 100 * mib;
  return std::clamp(share, limits::kKeptFreeFloor, limits::kKeptFreeCeiling);
}

std::string shown(std::string_view text) {
  return quote::escaped(quote::shortened(text, limits::kMaxQuotedBytes));
}

std::optional<std::string> content_coding(const http::Response& response) {
  auto coding = response.header("Content-Encoding");
  if (!coding) return std::nullopt;
  const std::size_t first = coding->find_first_not_of(" \t");
  if (first == std::string::npos) return std::nullopt;
  coding->erase(0, first);
  coding->erase(coding->find_last_not_of(" \t") + 1);
  if (ascii::equals_ignoring_case(*coding, "identity")) return std::nullopt;
  return coding;
}

std::string encoded_answer(std::string_view coding) {
  return "the answer is encoded (" + shown(coding) + "), which keelpost never asks for";
}

Expected<void, TransferFailure> Room::fit(std::uint64_t length, std::string_view target) {
  const auto available = query_();
  if (!available) return {};
  if (length <= usable(*available)) {
    unasked_ = usable(*available) / 2;
    return {};
  }
  return Unexpected(TransferFailure{
      "Not enough disk space for file '" + std::string(target) + "'",
      "the answer declares " + std::to_string(length) + " bytes, and " + volume_text(*available)});
}

bool Room::take(std::uint64_t bytes) {
  if (cut_) return false;
  if (bytes <= unasked_) {
    unasked_ -= bytes;
    return true;
  }
  const auto available = query_();
  if (!available) {
    cause_ = "cannot tell how much room is left on its volume: " + available.error().reason;
  } else if (bytes <= usable(*available)) {
    unasked_ = (usable(*available) - bytes) / 2;
    return true;
  } else {
    cause_ = volume_text(*available);
  }
  cut_ = true;
  return false;
}

Expected<Opened, TransferFailure> open_destination(const Destination& destination, bool present) {
  const auto ending_run = [](std::string text, std::optional<std::string> cause = std::nullopt) {
    return Unexpected(TransferFailure{std::move(text), std::move(cause), true});
  };
  Opened opened;
  const bool continued = destination.mode == Destination::Mode::Continued;
  const bool in_place = destination.mode == Destination::Mode::InPlace || continued;
  if (continued && !present) {
    return ending_run("'" + destination.target + "' is gone, which was to be continued");
  }
  if (present) {
    // Written in place, it must be this run's own; staged, it is only compared.
    auto target = files::File::open_present(
        destination.target, in_place ? files::File::Use::Complete : files::File::Use::Compare);
    const std::string cannot = "cannot open '" + destination.target + "' for appending";
    if (!target) return ending_run(cannot, target.error().reason);
    const auto length = target->length();
    if (!length) return ending_run("cannot read the length of '" + destination.target + "'");
    // Every write goes after the existing content.
    if (!target->seek(*length)) {
      return ending_run("cannot move to the end of '" + destination.target + "'");
    }
    if (continued) {
      // The body continues exactly where the part ends; it is not compared with anything.
      if (*length != destination.from) {
        return ending_run("'" + destination.target + "' no longer holds the " +
                          std::to_string(destination.from) + " bytes to be continued");
      }
      opened.continued = *length;
      opened.sink = std::move(*target);
      return opened;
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
    return Unexpected(TransferFailure{"Failed to create file '" + destination.target + "'",
                                      created.error().reason});
  }
  opened.sink = std::move(*created);
  return opened;
}

}  // namespace keelpost::transfer_steps
