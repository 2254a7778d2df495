#include "update/package_download.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "http/client.hpp"
#include "layout.hpp"
#include "limits.hpp"
#include "os/disk_space.hpp"
#include "os/mapped_file.hpp"
#include "output.hpp"
#include "limits.hpp"
#include "patch/jar.hpp"
#include "patch/patch.hpp"
#include "sign/hashing_thread.hpp"
#include "stop.hpp"
#include "text/quote.hpp"
#include "transfer/transfer.hpp"
#include "transfer/transfer_steps.hpp"
#include "update/installation.hpp"
#include "update/signature.hpp"

namespace keelpost::package_download {
namespace {

const std::string kDownload(layout::kPackageDownload);
const std::string kRecord(layout::kCutDownloadRecord);
const std::string kPatch(layout::kPatchDownload);

// Why a way is not taken, said before the whole download starts; nothing when there is nothing
// to say (no patch can be asked for without an installed package).
struct Declined {
  std::string why;
};

// Which way the package came, with the figure an administrator's log gives of it.
enum class Way { Whole, Resumed, Patched, JarPatched };

// What a way ended with: the transfer and the hash of the whole file, or why it was not taken.
struct Arrived {
  TransferOutcome outcome;
  std::optional<sign::Digest> hash;
  Way way = Way::Whole;
  // Resumed: the byte it resumed from; patched: the patch's length.
  std::uint64_t figure = 0;
};
using Attempt = Expected<Arrived, Declined>;

Unexpected<Declined> declined(std::string why) {
  return Unexpected(Declined{std::move(why)});
}

void say_fallback(const std::string& why) {
  print_error(quote::escaped(why) + "; downloading the whole package\n");
}

// After the jar patch, the whole-file patch is the next way.
void say_next_patch(const std::string& why) {
  print_error(quote::escaped(why) + "; asking for the whole-file patch\n");
}

std::string hex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xf];
  }
  return text;
}

// --- a cut download, and its record ------------------------------------------------------------

// What identifies a download that was cut: the URL, the length of the whole file, and the
// validator that tells whether the server still holds that file (a strong ETag, else its
// Last-Modified date), sent back with If-Range.
struct CutDownload {
  std::string url;
  std::uint64_t length = 0;
  std::string validator;
};

// A validator is sent back in a header: only visible ASCII and spaces, never a line break.
bool fit_for_a_header(std::string_view value) {
  if (value.empty() || value.size() > limits::kLongestValidator) return false;
  for (const char c : value) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// The validator of a 200 answer, when it has one that can tell the same file from another: a
// strong ETag (a weak one may stand for other bytes), else a Last-Modified date.
std::optional<std::string> validator_of(const http::Response& response) {
  if (auto tag = response.header("ETag"); tag && tag->starts_with('"') && fit_for_a_header(*tag)) {
    return tag;
  }
  if (auto date = response.header("Last-Modified"); date && fit_for_a_header(*date)) return date;
  return std::nullopt;
}

// The record, made new beside the download and flushed; whether it was.
bool record_cut_download(const CutDownload& cut) {
  files::remove_file(kRecord);
  auto file = files::File::create_new(kRecord);
  if (!file) return false;
  const std::string text = "url " + cut.url + "\nlength " + std::to_string(cut.length) +
                           "\nvalidator " + cut.validator + "\n";
  if (!file->write_all(text) || !file->sync()) {
    file->close();
    files::remove_file(kRecord);
    return false;
  }
  return true;
}

// The text of a file this run's account made and nobody else may write, read through `file`.
std::optional<std::string> read_own(files::File& file, std::uint64_t limit) {
  std::string text;
  std::array<char, 4096> buffer;
  for (;;) {
    const auto got = file.read_at(text.size(), buffer);
    if (!got) return std::nullopt;
    if (*got == 0) return text;
    if (text.size() + *got > limit) return std::nullopt;
    text.append(buffer.data(), *got);
  }
}

// The record of a cut download of `url`, when there is one this run's account made and it reads.
std::optional<CutDownload> read_record(const std::string& url) {
  auto file = files::File::open_present(kRecord, files::File::Use::Complete);
  if (!file) return std::nullopt;
  const auto text = read_own(*file, limits::kRecordLimit);
  if (!text) return std::nullopt;
  CutDownload cut;
  std::string_view rest = *text;
  const auto field = [&rest](std::string_view name) -> std::optional<std::string_view> {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ' ') {
      return std::nullopt;
    }
    return line.substr(name.size() + 1);
  };
  const auto recorded_url = field("url");
  const auto length = field("length");
  const auto validator = field("validator");
  if (!recorded_url || !length || !validator || !rest.empty() || *recorded_url != url ||
      !fit_for_a_header(*validator)) {
    return std::nullopt;
  }
  const auto [end, error] =
      std::from_chars(length->data(), length->data() + length->size(), cut.length);
  if (error != std::errc() || end != length->data() + length->size()) return std::nullopt;
  cut.url = url;
  cut.validator = std::string(*validator);
  return cut;
}

void forget_cut() {
  files::remove_file(kRecord);
}

// Hashes what `file` holds, up to `length` bytes, into `hasher`; whether all of it was read.
bool hash_part(files::File& file, std::uint64_t length, sign::HashingThread& hasher) {
  std::vector<char> buffer(limits::kBlockSize);
  for (std::uint64_t offset = 0; offset < length;) {
    const auto got = file.read_at(offset, buffer);
    if (!got || *got == 0) return false;
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(*got, length - offset));
    hasher.add(std::span<const char>(buffer.data(), take));
    offset += take;
  }
  return true;
}

// Whether quorlan.jar.new holds a part of a download of `length` bytes that can be continued.
bool part_kept(std::uint64_t length) {
  const auto kept = files::metadata(kDownload);
  return kept && kept->length > 0 && kept->length < length;
}

// The body of a 200 answer, the whole package, into quorlan.jar.new, hashed. The download is
// recorded as its body begins, so that however the run ends (a cut, a kill, a reboot, Ctrl-C)
// the next one can ask for the rest; the record goes once the body is whole, or when nothing
// of it is left to continue.
Arrived receive_whole(http::Response answer, const std::string& url) {
  files::remove_file(kDownload);
  forget_cut();
  // Only a file this transfer makes new holds what this answer brought. One still there after
  // the removal above (another program holds it open, say) was not written from it: recorded
  // with this answer's validator, its bytes would be taken for the start of this file.
  const bool fresh = !files::metadata(kDownload);
  const std::uint64_t length = *answer.content_length();
  bool recorded = false;
  if (fresh && answer.status() == 200) {
    if (auto validator = validator_of(answer)) {
      recorded = record_cut_download(CutDownload{url, length, std::move(*validator)});
    }
  }
  sign::HashingThread hasher(limits::kBlockSize);
  TransferOutcome outcome =
      receive_answer(std::move(answer), url, Destination::in_place(kDownload),
                     [&hasher](std::span<const char> bytes) { hasher.add(bytes); });
  if (recorded && (outcome || !part_kept(length))) forget_cut();
  if (!outcome) return {std::move(outcome), std::nullopt};
  return {std::move(outcome), hasher.finish()};
}

// The whole package into quorlan.jar.new, hashed, a cut one kept for the next run to ask only
// for the rest. In a build without keys, just that, as it always was: no hash, nothing kept.
Arrived whole(const std::string& url, bool signed_build) {
  files::remove_file(kDownload);
  forget_cut();
  http::Client client(kClientLimits);
  auto answer = request_answer(client, url);
  if (!answer) return {Unexpected(std::move(answer).error()), std::nullopt};
  if (!signed_build) {
    return {receive_answer(std::move(*answer), url, Destination::in_place(kDownload)),
            std::nullopt};
  }
  return receive_whole(std::move(*answer), url);
}

// "bytes <first>-<last>/<length>", as a 206 answer states the part it sends.
struct Range {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t length = 0;
};

std::optional<Range> parse_content_range(std::string_view text) {
  if (!text.starts_with("bytes ")) return std::nullopt;
  text.remove_prefix(6);
  Range range;
  const char* at = text.data();
  const char* end = text.data() + text.size();
  for (auto [target, separator] : {std::pair{&range.first, '-'}, std::pair{&range.last, '/'},
                                   std::pair{&range.length, '\0'}}) {
    const auto [next, error] = std::from_chars(at, end, *target);
    if (error != std::errc() || next == at) return std::nullopt;
    at = next;
    if (separator == '\0') break;
    if (at == end || *at != separator) return std::nullopt;
    ++at;
  }
  if (at != end) return std::nullopt;
  return range;
}

// A part of a cut download of `url` that this run may continue: its record, and its length,
// its bytes already in `hasher`. Nothing (and the record forgotten) when there is none.
struct Part {
  CutDownload cut;
  std::uint64_t length = 0;
};

std::optional<Part> find_part(const std::string& url, sign::HashingThread& hasher) {
  if (const auto cut = read_record(url)) {
    auto file = files::File::open_present(kDownload, files::File::Use::Complete);
    const auto length = file ? file->length() : std::nullopt;
    if (length && *length > 0 && *length < cut->length && hash_part(*file, *length, hasher)) {
      return Part{*cut, *length};
    }
  }
  forget_cut();
  return std::nullopt;
}

// Whether a 206 answer is exactly the rest of `part`.
bool is_the_rest(const http::Response& answer, const Part& part) {
  const auto range = answer.header("Content-Range");
  const auto stated = range ? parse_content_range(*range) : std::nullopt;
  return answer.status() == 206 && stated && stated->first == part.length &&
         stated->length == part.cut.length && stated->last + 1 == part.cut.length &&
         *answer.content_length() == part.cut.length - part.length;
}

// The rest of a cut download, asked for with Range and If-Range. Its record stays while the
// rest arrives, so that a run ended meanwhile leaves a longer part for the next one. Declined,
// silently, when there is no cut download to resume; saying why, with the part and its record
// forgotten, when the rest does not come as asked: a part never makes a run fail that a whole
// download would have passed. A 200 answer is the whole file, taken from the start.
Attempt resumed(const std::string& url) {
  sign::HashingThread hasher(limits::kBlockSize);
  const std::optional<Part> part = find_part(url, hasher);
  if (!part) return declined("");
  const auto give_up = [&url](std::string why) {
    forget_cut();
    files::remove_file(kDownload);
    return declined("the cut download of " + message::quoted(url) +
                    " cannot be resumed: " + std::move(why));
  };
  http::Client client(kClientLimits);
  auto answer = request_answer(client, url,
                               {{"Range", "bytes=" + std::to_string(part->length) + "-"},
                                {"If-Range", part->cut.validator}});
  if (!answer) return give_up(answer.error().diagnostic());
  if (answer->status() == 200) {
    // Some servers answer every Range with the whole file: only a validator other than the
    // recorded one says that the file itself was replaced.
    const bool tagged = part->cut.validator.starts_with('"');
    const auto now = answer->header(tagged ? "ETag" : "Last-Modified");
    if (now && *now != part->cut.validator) {
      say_fallback("the package at " + message::quoted(url) +
                   " changed since its download was cut");
    } else {
      say_fallback("the cut download of " + message::quoted(url) +
                   " cannot be resumed: the server sent the whole file instead of the rest");
    }
    return receive_whole(std::move(*answer), url);
  }
  if (!is_the_rest(*answer, *part)) {
    return give_up(answer->status() == 206
                       ? "the server sent another part than the rest"
                       : "the server answered " + std::to_string(answer->status()));
  }
  TransferOutcome outcome =
      receive_answer(std::move(*answer), url, Destination::continued(kDownload, part->length),
                     [&hasher](std::span<const char> bytes) { hasher.add(bytes); });
  if (!outcome) return give_up("the rest did not arrive: " + outcome.error().diagnostic());
  forget_cut();
  // The part and the rest make the whole file, as a 200 answer would have brought it.
  outcome->status = 200;
  return Arrived{std::move(outcome), hasher.finish(), Way::Resumed, part->length};
}

// --- a patch against the installed package -----------------------------------------------------

// What a patch that cannot be applied is found to be, after "could not be applied: ".
std::string patch_text(const patch::Error& error) {
  using patch::Failure;
  std::string text;
  switch (error.failure) {
    case Failure::NotAPatch:
      text = "it is not a zstd patch";
      break;
    case Failure::WindowTooLarge:
      text = "it asks for a larger window than a patch between these sizes needs";
      break;
    case Failure::Corrupt:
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

// The patch file's bytes, fed to `decoder` as they are read back through `patch`.
Expected<std::uint64_t, patch::Error> apply(files::File& patch, patch::Decoder& decoder) {
  std::vector<char> buffer(limits::kBlockSize);
  for (std::uint64_t offset = 0;;) {
    const auto got = patch.read_at(offset, buffer);
    if (!got) return Unexpected(patch::Error{patch::Failure::Truncated, "the patch file"});
    if (*got == 0) return decoder.finish();
    if (auto fed = decoder.feed(std::span<const char>(buffer.data(), *got)); !fed) {
      return Unexpected(std::move(fed).error());
    }
    offset += *got;
  }
}

// The patch served for the installed package (`digest`), fetched whole into quorlan.jar.patch,
// no larger than the package, with its signature checked: the file, still open.
Expected<files::File, Declined> fetch_patch(const Offer& offer, const std::string& patch_url,
                                            std::string_view kind = "patch") {
  const std::string no_patch = "no " + std::string(kind) + " for the installed package: ";
  files::remove_file(kPatch);
  http::Client client(kClientLimits);
  auto answer = request_answer(client, patch_url);
  if (!answer) {
    return declined(no_patch + "the request for " + message::quoted(patch_url) +
                    " failed: " + answer.error().diagnostic());
  }
  if (answer->status() != 200) {
    return declined(no_patch + message::quoted(patch_url) + " answered " +
                    std::to_string(answer->status()));
  }
  if (*answer->content_length() >= *offer.length) {
    return declined(no_patch + message::quoted(patch_url) + " is no smaller than the package");
  }
  sign::HashingThread hasher(limits::kBlockSize);
  TransferOutcome fetched =
      receive_answer(std::move(*answer), patch_url, Destination::in_place(kPatch),
                     [&hasher](std::span<const char> bytes) { hasher.add(bytes); });
  const sign::Digest digest = hasher.finish();
  if (!fetched) {
    files::remove_file(kPatch);
    return declined("the " + std::string(kind) + " could not be fetched: " +
                    fetched.error().diagnostic());
  }
  auto verdict = check_signature("the " + std::string(kind), patch_url, digest, std::nullopt);
  if (!verdict) {
    fetched->file.close();
    files::remove_file(kPatch);
    return declined(verdict.error());
  }
  return std::move(fetched->file);
}

// The package rebuilt from `base` and `patch` into quorlan.jar.new (made new), at most `limit`
// bytes, within the room its volume can spare, hashed as it is written: the file, flushed and
// still open, and its hash; or why not.
Expected<Arrived, std::string> rebuild(std::span<const char> base, files::File& patch,
                                       std::uint64_t limit) {
  files::remove_file(kDownload);
  auto created = files::File::create_new(kDownload);
  if (!created) return Unexpected("cannot create " + kDownload + ": " + created.error().reason);
  files::File out = std::move(*created);
  transfer_steps::Room room([] { return disk_space::available_for(kDownload); });
  sign::HashingThread hasher(limits::kBlockSize);
  auto decoder = patch::Decoder::start(base, limit, [&](std::span<const char> bytes) {
    const bool written = room.take(bytes.size()) && out.write_all(bytes);
    if (written) hasher.add(bytes);
    return written;
  });
  Expected<std::uint64_t, patch::Error> rebuilt =
      decoder ? apply(patch, *decoder) : Unexpected(std::move(decoder).error());
  if (!rebuilt || !out.sync()) {
    out.close();
    files::remove_file(kDownload);
    if (!rebuilt) return Unexpected(patch_text(rebuilt.error()));
    return Unexpected(std::string("the rebuilt package cannot be written"));
  }
  return Arrived{TransferDone{200, std::move(out)}, hasher.finish()};
}

// The package rebuilt from the installed one and the patch served for it. The installed package
// is mapped, not copied, and released before anything is put in place.
Attempt patched(const Offer& offer) {
  if (!offer.installed || !offer.length) return declined("");
  const auto installed = mapping::MappedFile::open(std::string(layout::kInstalledPackage));
  if (!installed) return declined("");
  sign::Blake2b512 installed_hash;
  installed_hash.update(installed->bytes());
  const sign::Digest id = installed_hash.finish();
  const std::string patch_url =
      offer.url + std::string(layout::kPatchesSuffix) + "/" +
      hex(std::span<const unsigned char>(id.data(), limits::kPatchNameHashBytes)) + ".zst";
  auto patch = fetch_patch(offer, patch_url);
  if (!patch) return Unexpected(std::move(patch).error());
  const std::uint64_t length = patch->length().value_or(0);
  auto rebuilt = rebuild(installed->bytes(), *patch, *offer.length);
  patch->close();
  files::remove_file(kPatch);
  if (!rebuilt) {
    return declined("the patch from " + message::quoted(patch_url) +
                    " could not be applied: " + rebuilt.error());
  }
  rebuilt->way = Way::Patched;
  rebuilt->figure = length;
  return std::move(*rebuilt);
}

// --- a patch between the expanded forms of the installed jar and the new one -------------------

// The patch file, read whole: it is small beside the package, and no larger than it.
std::optional<std::string> read_patch(files::File& patch) {
  std::string bytes;
  std::vector<char> buffer(limits::kBlockSize);
  for (;;) {
    const auto got = patch.read_at(bytes.size(), buffer);
    if (!got) return std::nullopt;
    if (*got == 0) return bytes;
    bytes.append(buffer.data(), *got);
  }
}

// The package rebuilt from the installed jar and the jar patch served for it, into
// quorlan.jar.new (made new) within the room its volume can spare, hashed as it is written.
// Declined, silently, when the installed package is no jar that can be read: the publisher makes
// no jar patch for it either.
Attempt jar_patched(const Offer& offer) {
  if (!offer.installed || !offer.length) return declined("");
  const auto installed = mapping::MappedFile::open(std::string(layout::kInstalledPackage));
  if (!installed) return declined("");
  const zip::Limits jar_limits{limits::kJarEntries, limits::kJarNameBytes,
                               limits::kJarExpansionFactor};
  if (!zip::read(installed->bytes(), jar_limits)) return declined("");
  sign::Blake2b512 installed_hash;
  installed_hash.update(installed->bytes());
  const sign::Digest id = installed_hash.finish();
  const std::string patch_url =
      offer.url + std::string(layout::kPatchesSuffix) + "/" +
      hex(std::span<const unsigned char>(id.data(), limits::kPatchNameHashBytes)) + ".zipd";
  auto patch = fetch_patch(offer, patch_url, "jar patch");
  if (!patch) return Unexpected(std::move(patch).error());
  const std::optional<std::string> bytes = read_patch(*patch);
  patch->close();
  files::remove_file(kPatch);
  const std::string cannot = "the jar patch from " + message::quoted(patch_url) +
                             " could not be applied: ";
  if (!bytes) return declined(cannot + "it could not be read back");

  files::remove_file(kDownload);
  auto created = files::File::create_new(kDownload);
  if (!created) return declined(cannot + "cannot create " + kDownload + ": " + created.error().reason);
  files::File out = std::move(*created);
  transfer_steps::Room room([] { return disk_space::available_for(kDownload); });
  sign::HashingThread hasher(limits::kBlockSize);
  const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, limits::kJarWorkers);
  const auto rebuilt = patch::jar::rebuild(
      installed->bytes(), *bytes, *offer.length, jar_limits, workers,
      [&](std::span<const char> piece) {
        const bool written = room.take(piece.size()) && out.write_all(piece);
        if (written) hasher.add(piece);
        return written;
      });
  if (!rebuilt || !out.sync()) {
    out.close();
    files::remove_file(kDownload);
    if (!rebuilt) return declined(cannot + patch::jar::describe(rebuilt.error()));
    return declined(cannot + "the rebuilt package cannot be written");
  }
  return Arrived{TransferDone{200, std::move(out)}, hasher.finish(), Way::JarPatched,
                 bytes->size()};
}

// How the package came, for an administrator's log.
void say_which_way(const Arrived& arrived, std::uint64_t length) {
  const std::string package = std::to_string(length);
  const std::string figure = std::to_string(arrived.figure);
  switch (arrived.way) {
    case Way::Patched:
      print("the package came as a patch of " + figure + " bytes for a package of " + package +
            " bytes\n");
      break;
    case Way::JarPatched:
      print("the package came as a jar patch of " + figure + " bytes for a package of " +
            package + " bytes\n");
      break;
    case Way::Resumed:
      print("the package came as a download resumed from byte " + figure + " of " + package + "\n");
      break;
    case Way::Whole:
      print("the package came whole: " + package + " bytes\n");
      break;
  }
}

// The package that a way brought, checked. Nothing when there is nothing to install: a failed
// download or an error answer, said as always (or a stop, when the failure ends the run). The
// words of the refusal when the package fails its signature, its file removed.
Expected<std::optional<Checked>, std::string> conclude(Arrived arrived, bool signed_build,
                                                       const std::string& url) {
  TransferOutcome& outcome = arrived.outcome;
  if (!outcome) {
    const TransferFailure& failure = outcome.error();
    if (failure.ends_run) throw Stop(failure.diagnostic());
    print("download failed: " + failure.text);
    return std::nullopt;
  }
  if (outcome->status != 200) {
    installation::keep_error_answer(outcome->file);
    return std::nullopt;
  }
  if (!signed_build) return Checked{std::move(outcome->file), std::nullopt};
  auto verdict = check_signature("the package", url, *arrived.hash,
                                 installation::signature_floor(installation::open_last()));
  if (!verdict) {
    outcome->file.close();
    files::remove_file(kDownload);
    return Unexpected(std::move(verdict).error());
  }
  say_which_way(arrived, outcome->file.length().value_or(0));
  return Checked{std::move(outcome->file), std::move(*verdict)};
}

}  // namespace

std::optional<Checked> fetch(const Offer& offer) {
  const bool signed_build = !trusted_keys().empty();
  if (signed_build) {
    // The rest of a cut download if there is one; else the jar patch, then the whole-file patch.
    Attempt cheaper = resumed(offer.url);
    if (!cheaper && cheaper.error().why.empty()) {
      Attempt jar = jar_patched(offer);
      if (jar) {
        auto concluded = conclude(std::move(*jar), signed_build, offer.url);
        if (concluded) return std::move(*concluded);
        say_next_patch("the package rebuilt from the jar patch: " + concluded.error());
      } else if (!jar.error().why.empty()) {
        say_next_patch(jar.error().why);
      }
      cheaper = patched(offer);
    }
    if (!cheaper) {
      if (!cheaper.error().why.empty()) say_fallback(cheaper.error().why);
    } else {
      const Way way = cheaper->way;
      auto concluded = conclude(std::move(*cheaper), signed_build, offer.url);
      if (concluded) return std::move(*concluded);
      say_fallback((way == Way::Patched ? "the package rebuilt from the patch: "
                                        : "the resumed download: ") +
                   concluded.error());
    }
  }
  auto concluded = conclude(whole(offer.url, signed_build), signed_build, offer.url);
  if (!concluded) throw Stop(concluded.error());
  return std::move(*concluded);
}

}  // namespace keelpost::package_download
