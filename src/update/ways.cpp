/*
 * Holds the rules for resuming a cut download, the address of a patch, and the sentences that tell
 * how a package came or why a shorter way failed. Nothing here sends a request or touches a file:
 * the functions work on values passed in and keep no state. A validator chosen by
 * if_range_validator can be stored with record_text and read back by read_record, and is_the_rest
 * then judges the answer to a request for the missing part. The reason builders return text
 * without a line end; came_line, fallback_line and next_patch_line return finished lines.
 */
#include "update/ways.hpp"

#include <charconv>
#include <chrono>
#include <span>
#include <utility>

#include "http/http_date.hpp"
#include "layout.hpp"
#include "limits.hpp"
#include "output.hpp"
#include "text/quote.hpp"

namespace keelpost::ways {
namespace {

// A decimal number that fills all of `text`.
template <typename Number>
std::optional<Number> number(std::string_view text) {
  Number value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first character that does not belong, so "12x" leaves `stop` before
  // `end` and is refused. Leading spaces, a plus sign and values too large for the type are
  // refused as well.
  if (error != std::errc() || stop != end || text.empty()) return std::nullopt;
  return value;
}

// "bytes <first>-<last>/<length>", as a 206 answer states the part it sends.
struct Range {
  // Both ends are inclusive: all of a 10-byte file is 0-9/10.
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t length = 0;
};

std::optional<Range> parse_content_range(std::string_view text) {
  constexpr std::string_view kUnit = "bytes ";
  if (!text.starts_with(kUnit)) return std::nullopt;
  text.remove_prefix(kUnit.size());
  const std::size_t dash = text.find('-');
  const std::size_t slash = text.find('/');
  // A slash before the dash has to be refused here, or the length slash - dash - 1 below would
  // wrap around.
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  const auto first = number<std::uint64_t>(text.substr(0, dash));
  // For "200-999/1000" the dash is at 3 and the slash at 7, so the three characters from 4 on give
  // 999.
  const auto last = number<std::uint64_t>(text.substr(dash + 1, slash - dash - 1));
  const auto length = number<std::uint64_t>(text.substr(slash + 1));
  // An unknown length, sent as "*", is no number and ends here. Whether the numbers fit together
  // is left to is_the_rest.
  if (!first || !last || !length) return std::nullopt;
  return Range{*first, *last, *length};
}

}  // namespace

bool fit_for_a_header(std::string_view value) {
  if (value.empty() || value.size() > limits::kLongestValidator) return false;
  for (const char c : value) {
    // Refuses control characters, line ends among them, so a value can break neither a header nor
    // a line of the record. Bytes from 0x80 up fail whether char is signed (negative, so below
    // 0x20) or unsigned (above 0x7e).
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

std::optional<std::string_view> record_field(std::string_view& rest, std::string_view name) {
  const std::size_t end = rest.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view line = rest.substr(0, end);
  // The line is consumed even if it then turns out to be the wrong one, so after a failure the
  // caller cannot try another name on it.
  rest.remove_prefix(end + 1);
  // The size test comes first, which keeps line[name.size()] in range and also refuses an empty
  // value. With the name "length", "length 1000" has 11 characters, more than 7, and yields
  // "1000".
  if (line.size() <= name.size() + 1 || !line.starts_with(name) || line[name.size()] != ' ') {
    return std::nullopt;
  }
  return line.substr(name.size() + 1);
}

std::string hex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char byte : bytes) {
    // High half first, so the byte 0x1f becomes "1f" and each byte always takes two digits.
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xf];
  }
  return text;
}

bool is_a_part(std::uint64_t part, std::uint64_t length) {
  // With 0 bytes there is nothing to continue, and with all of them nothing is missing. A true
  // result also means that length - part is at least 1.
  return part > 0 && part < length;
}

std::string record_text(const CutDownload& cut) {
  // read_record expects exactly these names in this order, each line closed by a line end; a
  // change here has to be made there too.
  return "url " + cut.url + "\nlength " + std::to_string(cut.length) + "\nvalidator " +
         cut.validator + "\n";
}

std::optional<CutDownload> read_record(std::string_view text, std::string_view url) {
  // The order of the three calls matters, as each one takes its line off the front of `text`.
  const auto recorded_url = record_field(text, "url");
  const auto length_text = record_field(text, "length");
  const auto validator = record_field(text, "validator");
  // Text left after the third line makes the record invalid, just as a missing field does.
  if (!recorded_url || !length_text || !validator || !text.empty()) return std::nullopt;
  const auto length = number<std::uint64_t>(*length_text);
  // The URL must be the same byte for byte, so a record kept for another package is not used. The
  // validator is tested again because what was read may differ from what was written.
  if (*recorded_url != url || !length || !fit_for_a_header(*validator)) return std::nullopt;
  return CutDownload{std::string(url), *length, std::string(*validator)};
}

std::optional<std::string> if_range_validator(const Validators& answer) {
  if (answer.etag) {
    // A strong entity tag is quoted; a weak one ("W/...") may stand for other bytes, and with
    // an entity tag at hand a date is never sent in its place.
    const std::string& tag = *answer.etag;
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"' && fit_for_a_header(tag)) {
      return tag;
    }
    return std::nullopt;
  }
  if (!answer.last_modified || !answer.date || !fit_for_a_header(*answer.last_modified)) {
    return std::nullopt;
  }
  const auto modified = http::date::parse(*answer.last_modified);
  const auto sent = http::date::parse(*answer.date);
  // HTTP dates count whole seconds, so a file changed again within the same second would keep its
  // date. Only a date at least 60 seconds before the answer's own is taken: 12:00:00 sent at
  // 12:00:59 is refused, at 12:01:00 accepted. A date later than the answer gives a negative
  // difference and is refused too.
  if (!modified || !sent || *sent - *modified < std::chrono::seconds(60)) return std::nullopt;
  // Handed back as the server wrote it, not formatted anew from the parsed time.
  return answer.last_modified;
}

bool is_the_rest(const PartAnswer& answer, std::uint64_t part, const CutDownload& cut) {
  if (answer.status != 206 || !answer.content_range || !answer.content_length) return false;
  // Comes before the arithmetic below: it rules out a length of 0 and a part beyond the end, for
  // which the subtractions would wrap.
  if (!is_a_part(part, cut.length)) return false;
  const std::optional<Range> range = parse_content_range(*answer.content_range);
  // With 400 of 1000 bytes held, only "bytes 400-999/1000" with a content length of 600 passes. A
  // shorter part is refused even if it starts at the right byte.
  return range && range->first == part && range->last == cut.length - 1 &&
         range->length == cut.length && *answer.content_length == cut.length - part;
}

std::string patch_url(std::string_view package_url, const sign::Digest& installed, PatchKind kind) {
  // Only the first kPatchNameHashBytes bytes of the installed file's hash go into the name, two
  // digits each, so the digest must have at least that many. The kind decides nothing but the
  // ending.
  return std::string(package_url) + std::string(layout::kPatchesSuffix) + "/" +
         hex(std::span<const unsigned char>(installed.data(), limits::kPatchNameHashBytes)) +
         (kind == PatchKind::Jar ? ".zipd" : ".zst");
}

std::string came_line(const How& how, std::uint64_t length) {
  struct Words {
    std::string package;
    std::string operator()(const Whole&) const {
      return "the package came whole: " + package + " bytes\n";
    }
    std::string operator()(const Resumed& resumed) const {
      return "the package came as a download resumed from byte " + std::to_string(resumed.from) +
             " of " + package + "\n";
    }
    std::string operator()(const Patched& patched) const {
      return "the package came as a patch of " + std::to_string(patched.patch_length) +
             " bytes for a package of " + package + " bytes\n";
    }
    std::string operator()(const JarPatched& patched) const {
      return "the package came as a jar patch of " + std::to_string(patched.patch_length) +
             " bytes for a package of " + package + " bytes\n";
    }
  };
  // `length` is always that of the package; the resume offset or patch size comes from the
  // alternative itself.
  return std::visit(Words{std::to_string(length)}, how);
}

std::string fallback_line(std::string_view why) {
  // The whole reason is escaped here, at the last step, so the functions that build reasons can
  // put URLs and causes in as they are.
  return quote::escaped(why) + "; downloading the whole package\n";
}

std::string next_patch_line(std::string_view why) {
  return quote::escaped(why) + "; asking for the whole-file patch\n";
}

std::string cannot_resume(std::string_view url, std::string_view why) {
  return "the cut download of " + message::quoted(url) + " cannot be resumed: " + std::string(why);
}

std::string rest_refused(std::uint16_t status) {
  // A 206 gets words of its own, since naming the status alone would sound like success.
  if (status == 206) return "the server sent another part than the rest";
  return "the server answered " + std::to_string(status);
}

std::string rest_broke_off(std::string_view cause) {
  return "the rest did not arrive: " + std::string(cause);
}

std::string whole_instead_of_rest(std::string_view url, std::string_view recorded,
                                  const Validators& answer) {
  // A recorded value that starts with a quote is an entity tag, any other a date, as
  // if_range_validator returns nothing else. Like is thus compared with like.
  const std::optional<std::string>& now =
      recorded.starts_with('"') ? answer.etag : answer.last_modified;
  // Only a validator that is present and different shows a change. If it is missing or equal, the
  // text says just that the whole file was sent.
  if (now && *now != recorded) {
    return "the package at " + message::quoted(url) + " changed since its download was cut";
  }
  return cannot_resume(url, "the server sent the whole file instead of the rest");
}

namespace {

std::string name(PatchKind kind) {
  return kind == PatchKind::Jar ? "jar patch" : "patch";
}

std::string no_patch(PatchKind kind) {
  return "no " + name(kind) + " for the installed package: ";
}

}  // namespace

std::string the_patch(PatchKind kind) {
  return "the " + name(kind);
}

std::string patch_request_failed(PatchKind kind, std::string_view patch_url,
                                 std::string_view cause) {
  return no_patch(kind) + "the request for " + message::quoted(patch_url) +
         " failed: " + std::string(cause);
}

std::string patch_not_served(PatchKind kind, std::string_view patch_url, std::uint16_t status) {
  return no_patch(kind) + message::quoted(patch_url) + " answered " + std::to_string(status);
}

std::string patch_not_smaller(PatchKind kind, std::string_view patch_url) {
  return no_patch(kind) + message::quoted(patch_url) + " is no smaller than the package";
}

std::string patch_not_fetched(PatchKind kind, std::string_view cause) {
  return the_patch(kind) + " could not be fetched: " + std::string(cause);
}

std::string patch_not_applied(PatchKind kind, std::string_view patch_url, std::string_view what) {
  return the_patch(kind) + " from " + message::quoted(patch_url) +
         " could not be applied: " + std::string(what);
}

std::string patch_failure(const patch::Error& error) {
  using patch::Failure;
  // Most of these texts start with "it", meaning the patch, as they follow "could not be applied:
  // " in patch_not_applied. The switch has no default, so a new Failure without a case would leave
  // the text empty.
  std::string text;
  switch (error.failure) {
    case Failure::NotAPatch:
      text = "it is not a zstd patch";
      break;
    case Failure::WindowTooLarge:
      text = "it asks for a larger window than a patch between these sizes needs";
      break;
    case Failure::Corrupt:
      // Both causes are named because a decoding error alone does not tell them apart.
      text = "it is damaged or was made from another file";
      break;
    case Failure::ChecksumMismatch:
      text = "what it rebuilds fails its checksum: it was made from another file, or is damaged";
      break;
    case Failure::Truncated:
      text = "it ends before its frame does";
      break;
    case Failure::TrailingData:
      text = "it goes on after its frame ends";
      break;
    case Failure::TooLong:
      text = "it rebuilds a longer file than the package's declared length";
      break;
    case Failure::SinkRefused:
      text = "the rebuilt file could not be written";
      break;
    case Failure::OutOfMemory:
      text = "there is not enough memory to decode it";
      break;
  }
  if (!error.detail.empty()) text += " (" + error.detail + ")";
  return text;
}

std::string resumed_refused(std::string_view refusal) {
  return "the resumed download: " + std::string(refusal);
}

std::string patched_refused(std::string_view refusal) {
  return "the package rebuilt from the patch: " + std::string(refusal);
}

std::string jar_patched_refused(std::string_view refusal) {
  return "the package rebuilt from the jar patch: " + std::string(refusal);
}

}  // namespace keelpost::ways
