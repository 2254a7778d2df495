#include "update/package_download.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <thread>
#include <utility>
#include <variant>

#include "http/client.hpp"
#include "layout.hpp"
#include "limits.hpp"
#include "os/disk_space.hpp"
#include "os/mapped_file.hpp"
#include "output.hpp"
#include "patch/jar.hpp"
#include "patch/patch.hpp"
#include "sign/hashing_thread.hpp"
#include "stop.hpp"
#include "text/quote.hpp"
#include "transfer/transfer.hpp"
#include "transfer/transfer_steps.hpp"
#include "update/installation.hpp"
#include "update/kept_package.hpp"
#include "update/signature.hpp"
#include "update/ways.hpp"

namespace keelpost::package_download {
namespace {

const std::string kDownload(layout::kPackageDownload);
const std::string kRecord(layout::kCutDownloadRecord);
const std::string kPatch(layout::kPatchDownload);
const std::string kRefused(layout::kRefusedPackageRecord);

// What the refusal of a kept package adds for the administrator: what it may mean, and what
// happens next.
constexpr std::string_view kKeptWords =
    "; a cache in front of the server may still hold the previous release's signature: the "
    "package is kept, and the next run checks it again without downloading it";

// --- what a way comes to ------------------------------------------------------------------------

// The package in quorlan.jar.new, whole, flushed and still open, with the hash of all of it (in a
// build with trusted keys only), and how it came.
struct Arrived {
  files::File file;
  std::optional<sign::Digest> hash;
  ways::How how;
  // A whole download: what identifies the file it brought, when its answer said (no hash yet).
  std::optional<kept_package::Kept> identity = std::nullopt;
};
// An answer with an error status, its body in quorlan.jar.new, kept for an administrator.
struct ErrorAnswer {
  files::File file;
};
// A transfer that failed; its `ends_run` says whether the run can go on at all.
struct Failed {
  TransferFailure failure;
};
// What a transfer of the package ended with.
using Ended = std::variant<Arrived, ErrorAnswer, Failed>;

// A cheaper way that has nothing to try (no cut download, no installed package): the next way is
// tried, and nothing is said.
struct DoesNotApply {};
// A cheaper way that was not taken, or went wrong before a package arrived: `why` is said, and
// what comes after that way is tried (the next way, or the whole package).
struct Declined {
  std::string why;
};
// What a cheaper way came to.
using Outcome = std::variant<DoesNotApply, Declined, Ended>;

void say_fallback(std::string_view why) {
  print_error(ways::fallback_line(why));
}

// --- the whole package, and the record of a cut download ----------------------------------------

// The record, made new beside the download and flushed; whether it was.
bool record_cut_download(const ways::CutDownload& cut) {
  files::remove_file(kRecord);
  auto file = files::File::create_new(kRecord);
  if (!file) return false;
  if (!file->write_all(ways::record_text(cut)) || !file->sync()) {
    file->close();
    files::remove_file(kRecord);
    return false;
  }
  return true;
}

void forget_cut() {
  files::remove_file(kRecord);
}

// The text of the record `name`, when this run's account made it and it is no longer than a
// record.
std::optional<std::string> read_own_record(const std::string& name) {
  auto file = files::File::open_present(name, files::File::Use::Complete);
  if (!file) return std::nullopt;
  std::string text;
  const auto read = files::read_pieces(*file, limits::kRecordLimit + 1, limits::kBlockSize,
                                       [&text](std::span<const char> piece) {
                                         text.append(piece.data(), piece.size());
                                         return true;
                                       });
  if (!read || *read > limits::kRecordLimit) return std::nullopt;
  return text;
}

// The record of a cut download of `url`, when there is one this run's account made and it reads.
std::optional<ways::CutDownload> read_record(const std::string& url) {
  const auto text = read_own_record(kRecord);
  if (!text) return std::nullopt;
  return ways::read_record(*text, url);
}

// Whether quorlan.jar.new holds a part of a download of `length` bytes that can be continued.
bool part_kept(std::uint64_t length) {
  const auto kept = files::metadata(kDownload);
  return kept && ways::is_a_part(kept->length, length);
}

ways::Validators validators_of(const http::Response& answer) {
  return {answer.header("ETag"), answer.header("Last-Modified"), answer.header("Date")};
}

// The body of a 200 answer, the whole package, into quorlan.jar.new, hashed. The download is
// recorded as its body begins, so that however the run ends (a cut, a kill, a reboot, Ctrl-C)
// the next one can ask for the rest; the record goes once the body is whole, or when nothing
// of it is left to continue.
Ended receive_whole(http::Response answer, const std::string& url) {
  files::remove_file(kDownload);
  forget_cut();
  // Only a file this transfer makes new holds what this answer brought. One still there after
  // the removal above (another program holds it open, say) was not written from it: recorded
  // with this answer's validator, its bytes would be taken for the start of this file.
  const bool fresh = !files::metadata(kDownload);
  const bool whole_file = answer.status() == 200;
  const std::uint64_t length = *answer.content_length();
  bool recorded = false;
  std::optional<kept_package::Kept> identity;
  if (fresh && whole_file) {
    if (auto validator = ways::if_range_validator(validators_of(answer))) {
      identity = kept_package::Kept{url, length, *validator, ""};
      recorded = record_cut_download(ways::CutDownload{url, length, std::move(*validator)});
    }
  }
  sign::HashingThread hasher(limits::kBlockSize);
  auto hashed = receive_hashed(std::move(answer), url, Destination::in_place(kDownload), hasher);
  if (recorded && (hashed || !part_kept(length))) forget_cut();
  if (!hashed) return Failed{std::move(hashed).error()};
  if (!whole_file) return ErrorAnswer{std::move(hashed->done.file)};
  return Arrived{std::move(hashed->done.file), hashed->hash, ways::Whole{}, std::move(identity)};
}

// The whole package into quorlan.jar.new, hashed, a cut one kept for the next run to ask only
// for the rest. In a build without keys, just that, as it always was: no hash, nothing kept.
Ended whole(const std::string& url, bool signed_build) {
  files::remove_file(kDownload);
  forget_cut();
  http::Client client(kClientLimits);
  auto answer = request_answer(client, url);
  if (!answer) return Failed{std::move(answer).error()};
  if (signed_build) return receive_whole(std::move(*answer), url);
  TransferOutcome outcome =
      receive_answer(std::move(*answer), url, Destination::in_place(kDownload));
  if (!outcome) return Failed{std::move(outcome).error()};
  if (outcome->status != 200) return ErrorAnswer{std::move(outcome->file)};
  return Arrived{std::move(outcome->file), std::nullopt, ways::Whole{}};
}

// --- a whole package its signature refused, kept for the next run -----------------------------

void forget_kept() {
  files::remove_file(kRefused);
}

// Keeps quorlan.jar.new, which the whole download of `identity` brought with `hash`, by writing
// its record beside it, made new and flushed; whether it was.
bool keep_refused(kept_package::Kept identity, const sign::Digest& hash) {
  forget_kept();
  auto file = files::File::create_new(kRefused);
  if (!file) return false;
  identity.hash = kept_package::hash_text(hash);
  if (!file->write_all(kept_package::record_text(identity)) || !file->sync()) {
    file->close();
    forget_kept();
    return false;
  }
  return true;
}

// The kept package of `kept`, read again through the file that is then put in place, when it
// still is what was kept and the signature served now signs it; saying so, or why it is
// refused again.
std::optional<Checked> signed_now(const kept_package::Kept& kept, const Offer& offer) {
  auto file = files::File::open_present(kDownload, files::File::Use::Complete);
  if (!file || file->length() != kept.length) return std::nullopt;
  sign::HashingThread hasher(limits::kBlockSize);
  const auto read = files::read_pieces(*file, kept.length, limits::kBlockSize,
                                       [&hasher](std::span<const char> piece) {
                                         hasher.add(piece);
                                         return true;
                                       });
  const sign::Digest digest = hasher.finish();
  if (!read || *read != kept.length || kept_package::hash_text(digest) != kept.hash)
    return std::nullopt;
  // Never a release other than the one the freshness statement names as current.
  if (offer.current && digest != offer.current->hash) return std::nullopt;
  auto verdict = check_signature("the package", kept.url, digest,
                                 installation::signature_floor(installation::open_last()));
  if (!verdict) {
    print_error(
        quote::escaped("the package kept by the last run is refused again: " + verdict.error()) +
        "\n");
    return std::nullopt;
  }
  print("the package kept by the last run matches its signature now: " +
        std::to_string(kept.length) + " bytes not downloaded again\n");
  return Checked{std::move(*file), std::move(*verdict)};
}

// The package an earlier run kept when its signature refused it: when the update check names the
// same file (its length and validator), only the signature is fetched, and the package is taken
// if that signs it now. Otherwise the kept file and its record go, and the run goes on.
std::optional<Checked> kept_and_signed_now(const Offer& offer) {
  const auto text = read_own_record(kRefused);
  if (!text && !files::metadata(kRefused)) return std::nullopt;
  const auto kept = text ? kept_package::read_record(*text, offer.url) : std::nullopt;
  std::optional<Checked> checked;
  if (kept && kept_package::is_offered(*kept, offer.length, offer.validator)) {
    checked = signed_now(*kept, offer);
  }
  forget_kept();
  if (!checked) files::remove_file(kDownload);
  return checked;
}

// --- the rest of a cut download ----------------------------------------------------------------

// A part of a cut download of `url` that this run may continue: its record, and its length,
// its bytes already in `hasher`. Nothing (and the record forgotten) when there is none.
struct Part {
  ways::CutDownload cut;
  std::uint64_t length = 0;
};

std::optional<Part> find_part(const std::string& url, sign::HashingThread& hasher) {
  if (const auto cut = read_record(url)) {
    auto file = files::File::open_present(kDownload, files::File::Use::Complete);
    const auto length = file ? file->length() : std::nullopt;
    if (length && ways::is_a_part(*length, cut->length)) {
      const auto hashed =
          files::read_pieces(*file, *length, limits::kBlockSize, [&hasher](auto piece) {
            hasher.add(piece);
            return true;
          });
      if (hashed == *length) return Part{*cut, *length};
    }
  }
  forget_cut();
  return std::nullopt;
}

// The rest of a cut download, asked for with Range and If-Range. Its record stays while the
// rest arrives, so that a run ended meanwhile leaves a longer part for the next one. Saying
// why, with the part and its record forgotten, when the rest does not come as asked: a part
// never makes a run fail that a whole download would have passed. A 200 answer is the whole
// file, taken from the start.
Outcome resumed(const Offer& offer) {
  const std::string& url = offer.url;
  sign::HashingThread hasher(limits::kBlockSize);
  const std::optional<Part> part = find_part(url, hasher);
  if (!part) return DoesNotApply{};
  const auto give_up = [](std::string why) -> Outcome {
    forget_cut();
    files::remove_file(kDownload);
    return Declined{std::move(why)};
  };
  http::Client client(kClientLimits);
  auto answer = request_answer(client, url,
                               {{"Range", "bytes=" + std::to_string(part->length) + "-"},
                                {"If-Range", part->cut.validator}});
  if (!answer) return give_up(ways::cannot_resume(url, answer.error().diagnostic()));
  if (answer->status() == 200) {
    say_fallback(ways::whole_instead_of_rest(url, part->cut.validator, validators_of(*answer)));
    return receive_whole(std::move(*answer), url);
  }
  const ways::PartAnswer stated{answer->status(), answer->header("Content-Range"),
                                answer->content_length()};
  if (!ways::is_the_rest(stated, part->length, part->cut)) {
    return give_up(ways::cannot_resume(url, ways::rest_refused(answer->status())));
  }
  auto rest = receive_hashed(std::move(*answer), url,
                             Destination::continued(kDownload, part->length), hasher);
  if (!rest) {
    return give_up(ways::cannot_resume(url, ways::rest_broke_off(rest.error().diagnostic())));
  }
  forget_cut();
  return Ended{Arrived{std::move(rest->done.file), rest->hash, ways::Resumed{part->length}}};
}

// --- a patch against the installed package -----------------------------------------------------

// The patch (of `kind`) served for the installed package, fetched whole into
// quorlan.jar.patch, no larger than the package, with its signature checked: the file, still
// open.
Expected<files::File, Declined> fetch_patch(const Offer& offer, const std::string& patch_url,
                                            ways::PatchKind kind) {
  const auto declined = [](std::string why) { return Unexpected(Declined{std::move(why)}); };
  files::remove_file(kPatch);
  http::Client client(kClientLimits);
  auto answer = request_answer(client, patch_url);
  if (!answer) {
    return declined(ways::patch_request_failed(kind, patch_url, answer.error().diagnostic()));
  }
  if (answer->status() != 200) {
    return declined(ways::patch_not_served(kind, patch_url, answer->status()));
  }
  if (*answer->content_length() >= *offer.length) {
    return declined(ways::patch_not_smaller(kind, patch_url));
  }
  sign::HashingThread hasher(limits::kBlockSize);
  auto fetched =
      receive_hashed(std::move(*answer), patch_url, Destination::in_place(kPatch), hasher);
  if (!fetched) {
    files::remove_file(kPatch);
    return declined(ways::patch_not_fetched(kind, fetched.error().diagnostic()));
  }
  auto verdict = check_signature(ways::the_patch(kind), patch_url, fetched->hash, std::nullopt);
  if (!verdict) {
    fetched->done.file.close();
    files::remove_file(kPatch);
    return declined(std::move(verdict).error());
  }
  return std::move(fetched->done.file);
}

// Where a package rebuilt from a patch goes: quorlan.jar.new, made new, written within the room
// its volume can spare and hashed as it is written.
class Rebuilt {
 public:
  static Expected<Rebuilt, std::string> create() {
    files::remove_file(kDownload);
    auto created = files::File::create_new(kDownload);
    if (!created) return Unexpected("cannot create " + kDownload + ": " + created.error().reason);
    return Rebuilt(std::move(*created));
  }

  // Takes the next piece of the rebuilt package; false when it cannot be written.
  bool write(std::span<const char> piece) {
    const bool written = room_.take(piece.size()) && out_.write_all(piece);
    if (written) hasher_->add(piece);
    return written;
  }

  // The file, flushed and still open, and its hash; or, its file removed, why not.
  Expected<HashedFile, std::string> finish() && {
    if (!out_.sync()) {
      drop();
      return Unexpected(std::string("the rebuilt package cannot be written"));
    }
    return HashedFile{TransferDone{200, std::move(out_)}, hasher_->finish()};
  }

  void drop() {
    out_.close();
    files::remove_file(kDownload);
  }

  // Why a piece could not be written, when it was for lack of room: the volume's doing, not the
  // patch's, in the words after "could not be applied: ".
  std::optional<std::string> no_room() const {
    if (!room_.cut()) return std::nullopt;
    return "not enough disk space (" + room_.cause() + ")";
  }

 private:
  explicit Rebuilt(files::File out)
      : out_(std::move(out)),
        room_([] { return disk_space::volume_for(kDownload); }),
        hasher_(std::make_unique<sign::HashingThread>(limits::kBlockSize)) {}

  files::File out_;
  transfer_steps::Room room_;
  std::unique_ptr<sign::HashingThread> hasher_;  // a thread of its own: it stays where it is
};

// The package rebuilt from `base` and `patch` into quorlan.jar.new (made new), at most `limit`
// bytes, within the room its volume can spare, hashed as it is written: the file, flushed and
// still open, and its hash; or what went wrong, in the words after "could not be applied: ".
Expected<HashedFile, std::string> rebuild(std::span<const char> base, files::File& patch,
                                          std::uint64_t limit) {
  auto rebuilt = Rebuilt::create();
  if (!rebuilt) return Unexpected(std::move(rebuilt).error());
  auto decoder = patch::Decoder::start(
      base, limit, [&rebuilt](std::span<const char> piece) { return rebuilt->write(piece); });
  std::optional<patch::Error> failed;
  if (!decoder) {
    failed = std::move(decoder).error();
  } else {
    const auto fed = files::read_pieces(patch, UINT64_MAX, limits::kBlockSize, [&](auto piece) {
      auto step = decoder->feed(piece);
      if (!step) failed = std::move(step).error();
      return !failed;
    });
    if (!failed && !fed) failed = patch::Error{patch::Failure::Truncated, "the patch file"};
    if (!failed) {
      if (auto finished = decoder->finish(); !finished) failed = std::move(finished).error();
    }
  }
  if (failed) {
    rebuilt->drop();
    if (auto why = rebuilt->no_room()) return Unexpected(std::move(*why));
    return Unexpected(ways::patch_failure(*failed));
  }
  return std::move(*rebuilt).finish();
}

// The package rebuilt from the installed one and the patch served for it. The installed package
// is mapped, not copied, and released before anything is put in place.
Outcome patched(const Offer& offer) {
  if (!offer.installed || !offer.length) return DoesNotApply{};
  const auto installed = mapping::MappedFile::open(std::string(layout::kInstalledPackage));
  if (!installed) return DoesNotApply{};
  sign::Blake2b512 installed_hash;
  installed_hash.update(installed->bytes());
  const std::string patch_url =
      ways::patch_url(offer.url, installed_hash.finish(), ways::PatchKind::WholeFile);
  auto patch = fetch_patch(offer, patch_url, ways::PatchKind::WholeFile);
  if (!patch) return std::move(patch).error();
  const std::uint64_t patch_length = patch->length().value_or(0);
  auto rebuilt = rebuild(installed->bytes(), *patch, *offer.length);
  patch->close();
  files::remove_file(kPatch);
  if (!rebuilt) {
    return Declined{
        ways::patch_not_applied(ways::PatchKind::WholeFile, patch_url, rebuilt.error())};
  }
  return Ended{Arrived{std::move(rebuilt->done.file), rebuilt->hash, ways::Patched{patch_length}}};
}

// --- a patch between the expanded forms of the installed jar and the new one -------------------

// The package rebuilt from the installed jar and the jar patch served for it. Does not apply when
// the installed package is no jar that can be read: the publisher makes no jar patch for it
// either. The patch is read whole: it is small beside the package, and no larger than it.
Outcome jar_patched(const Offer& offer) {
  constexpr ways::PatchKind kJar = ways::PatchKind::Jar;
  if (!offer.installed || !offer.length) return DoesNotApply{};
  const auto installed = mapping::MappedFile::open(std::string(layout::kInstalledPackage));
  if (!installed) return DoesNotApply{};
  const zip::Limits jar_limits{limits::kJarEntries, limits::kJarNameBytes,
                               limits::kJarExpansionFactor};
  if (!zip::read(installed->bytes(), jar_limits)) return DoesNotApply{};
  sign::Blake2b512 installed_hash;
  installed_hash.update(installed->bytes());
  const std::string patch_url = ways::patch_url(offer.url, installed_hash.finish(), kJar);
  auto patch = fetch_patch(offer, patch_url, kJar);
  if (!patch) return std::move(patch).error();
  std::string bytes;
  const auto read = files::read_pieces(*patch, *offer.length, limits::kBlockSize, [&](auto piece) {
    bytes.append(piece.data(), piece.size());
    return true;
  });
  patch->close();
  files::remove_file(kPatch);
  if (!read) return Declined{ways::patch_not_applied(kJar, patch_url, "it could not be read back")};
  auto rebuilt = Rebuilt::create();
  if (!rebuilt) return Declined{ways::patch_not_applied(kJar, patch_url, rebuilt.error())};
  const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, limits::kJarWorkers);
  const auto made = patch::jar::rebuild(
      installed->bytes(), bytes, *offer.length, jar_limits, workers,
      [&rebuilt](std::span<const char> piece) { return rebuilt->write(piece); });
  if (!made) {
    rebuilt->drop();
    if (auto why = rebuilt->no_room()) {
      return Declined{ways::patch_not_applied(kJar, patch_url, std::move(*why))};
    }
    return Declined{ways::patch_not_applied(kJar, patch_url, patch::jar::describe(made.error()))};
  }
  auto finished = std::move(*rebuilt).finish();
  if (!finished) return Declined{ways::patch_not_applied(kJar, patch_url, finished.error())};
  return Ended{
      Arrived{std::move(finished->done.file), finished->hash, ways::JarPatched{bytes.size()}}};
}

// --- the ways in order -------------------------------------------------------------------------

// A cheaper way: how it is tried, the words before the refusal of a package it brought, and what
// comes after it when it is declined or its package refused: the next way, or the whole package.
struct CheaperWay {
  Outcome (*attempt)(const Offer&);
  std::string (*refused)(std::string_view refusal);
  enum class Then { NextWay, Whole } then;
};

// Tried in this order, before the whole package: the rest of a cut download; the jar patch, and
// after it the whole-file patch.
constexpr std::array kCheaperWays = {
    CheaperWay{resumed, ways::resumed_refused, CheaperWay::Then::Whole},
    CheaperWay{jar_patched, ways::jar_patched_refused, CheaperWay::Then::NextWay},
    CheaperWay{patched, ways::patched_refused, CheaperWay::Then::Whole},
};

// The package that a transfer ended with, checked. Nothing when there is nothing to install: a
// failed download or an error answer, said as always (or a stop, when the failure ends the run).
// The words of the refusal when the package fails its signature, its file removed; or, with
// `keep`, a whole download whose answer identified its file and a signature made for other
// bytes, kept for the next run. A package whose hash is not the one the freshness statement
// names is refused the same way.
Expected<std::optional<Checked>, std::string> conclude(Arrived arrived, const Offer& offer,
                                                       bool keep) {
  const std::string& url = offer.url;
  if (!arrived.hash) return Checked{std::move(arrived.file), std::nullopt};
  auto verdict = check_signature_of("the package", url, *arrived.hash,
                                    installation::signature_floor(installation::open_last()));
  if (!verdict || (offer.current && *arrived.hash != offer.current->hash)) {
    arrived.file.close();
    // A trusted signature of other bytes: most likely the previous release's, still held by a
    // cache in front of the server beside the new package.
    if (!verdict && keep && verdict.error().other_file && arrived.identity &&
        keep_refused(*arrived.identity, *arrived.hash)) {
      return Unexpected(verdict.error().line + std::string(kKeptWords));
    }
    files::remove_file(kDownload);
    if (!verdict) return Unexpected(std::move(verdict.error().line));
    return Unexpected(freshness::not_current_line(url, *offer.current));
  }
  print(ways::came_line(arrived.how, arrived.file.length().value_or(0)));
  return Checked{std::move(arrived.file), std::move(*verdict)};
}

Expected<std::optional<Checked>, std::string> conclude(ErrorAnswer answer, const Offer&, bool) {
  installation::keep_error_answer(answer.file);
  return std::nullopt;
}

Expected<std::optional<Checked>, std::string> conclude(Failed failed, const Offer&, bool) {
  if (failed.failure.ends_run) throw Stop(failed.failure.diagnostic());
  print("download failed: " + failed.failure.text);
  return std::nullopt;
}

Expected<std::optional<Checked>, std::string> conclude(Ended ended, const Offer& offer,
                                                       bool keep = false) {
  return std::visit([&offer, keep](auto&& end) { return conclude(std::move(end), offer, keep); },
                    std::move(ended));
}

}  // namespace

std::optional<std::string> file_validator(const http::Response& answer) {
  return ways::if_range_validator(validators_of(answer));
}

std::optional<Checked> fetch(const Offer& offer) {
  const bool signed_build = !trusted_keys().empty();
  // A package the last run kept, when its signature refused it, comes before every other way.
  if (signed_build) {
    if (auto kept = kept_and_signed_now(offer)) return kept;
  }
  for (const CheaperWay& way : kCheaperWays) {
    if (!signed_build) break;
    Outcome outcome = way.attempt(offer);
    if (std::holds_alternative<DoesNotApply>(outcome)) continue;
    std::string why;
    if (auto* declined = std::get_if<Declined>(&outcome)) {
      why = std::move(declined->why);
    } else {
      auto concluded = conclude(std::get<Ended>(std::move(outcome)), offer);
      if (concluded) return std::move(*concluded);
      why = way.refused(concluded.error());
    }
    if (way.then == CheaperWay::Then::NextWay) {
      print_error(ways::next_patch_line(why));
      continue;
    }
    say_fallback(why);
    break;
  }
  auto concluded = conclude(whole(offer.url, signed_build), offer, true);
  if (!concluded) throw Stop(concluded.error());
  return std::move(*concluded);
}

}  // namespace keelpost::package_download
