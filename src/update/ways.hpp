// The rules of the cheaper ways a package comes, apart from the network and the files that carry
// them out (package_download.cpp): what identifies a cut download and how it is written down,
// which validator asks the server for the rest, whether an answer is exactly that rest, which
// patch the installed package names, and the words of every line that says why a way was not
// taken. Each takes what was found and decides, so that each is tested alone.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "patch/patch.hpp"
#include "sign/minisign.hpp"

namespace keelpost::ways {

// --- a cut download ----------------------------------------------------------------------------

// What identifies a download that was cut: the URL, the length of the whole file, and the
// validator that tells whether the server still holds that file, sent back in If-Range.
struct CutDownload {
  std::string url;
  std::uint64_t length = 0;
  std::string validator;

  bool operator==(const CutDownload&) const = default;
};

// Whether `value` may be written down in a record and sent back in a header: visible ASCII and
// spaces, never a line break, at most limits::kLongestValidator bytes.
bool fit_for_a_header(std::string_view value);

// The value of the record line "<name> <value>" at the start of `rest`, which moves past it;
// nothing unless the line is whole, of that name, with a value.
std::optional<std::string_view> record_field(std::string_view& rest, std::string_view name);

// Bytes in lower-case hexadecimal, as records and the patches' names write a hash.
std::string hex(std::span<const unsigned char> bytes);

// Whether a part of `part` bytes is worth keeping, or continuing, for a file of `length`: some
// of it arrived, and not all.
bool is_a_part(std::uint64_t part, std::uint64_t length);

// The record's text: three lines, "url <url>", "length <length>", "validator <validator>".
std::string record_text(const CutDownload& cut);

// The cut download that `text` records for `url`: nothing unless it is exactly the three lines
// of record_text(), of that URL, with a length in decimal digits and a validator that can be
// sent back.
std::optional<CutDownload> read_record(std::string_view text, std::string_view url);

// What a 200 answer says of its file, for the validator.
struct Validators {
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  std::optional<std::string> date;
};

// The validator to send in If-Range to ask for the rest of the file a 200 answer brought, when
// it has one that tells exactly that file from another: its ETag when it is a strong one; when
// it has no ETag at all, its Last-Modified date, but only when that is at least a minute older
// than the answer's Date (a file changed twice within the second of its date would keep it;
// the minute allows for the two being taken from different clocks). Nothing otherwise: a weak
// ETag, or a date that may stand for other bytes, would let the rest of another file be joined
// to the part.
std::optional<std::string> if_range_validator(const Validators& answer);

// What an answer to a Range request for the rest of a part says of itself.
struct PartAnswer {
  std::uint16_t status = 0;
  std::optional<std::string> content_range;
  std::optional<std::uint64_t> content_length;
};

// Whether `answer` is exactly the rest of a part of `part` bytes of `cut`: status 206, a
// Content-Range "bytes <part>-<length - 1>/<length>", and a body of length - part bytes.
bool is_the_rest(const PartAnswer& answer, std::uint64_t part, const CutDownload& cut);

// --- a patch against the installed package -----------------------------------------------------

// The two kinds of patch: of the whole file ("patch", a zstd frame), and between the expanded
// forms of two jars ("jar patch"), as the words name them.
enum class PatchKind { WholeFile, Jar };

// The URL of the patch of `kind` from the installed package (its hash, `installed`) to the
// package at `package_url`: "<package_url>.patches/<id>.zst" (a jar patch: ".zipd"), <id> the
// first limits::kPatchNameHashBytes bytes of the hash in lower-case hex.
std::string patch_url(std::string_view package_url, const sign::Digest& installed, PatchKind kind);

// --- how the package came, and why a way was not taken -----------------------------------------

// Which way the package came, with the figure an administrator's log gives of it.
struct Whole {};
struct Resumed {
  std::uint64_t from = 0;  // the byte the download resumed from
};
struct Patched {
  std::uint64_t patch_length = 0;
};
struct JarPatched {
  std::uint64_t patch_length = 0;
};
using How = std::variant<Whole, Resumed, Patched, JarPatched>;

// The line that says how a package of `length` bytes came.
std::string came_line(const How& how, std::uint64_t length);

// The line on standard error that says why a cheaper way was not taken, before the whole package
// is downloaded: `why` with every control character written out (the one quoting rule), on one
// line.
std::string fallback_line(std::string_view why);
// The same, before the whole-file patch is asked for (after the jar patch).
std::string next_patch_line(std::string_view why);

// Why, in the words of the fallback line. URLs are quoted (message::quoted); their control
// characters stay for fallback_line() to write out.
// The cut download of `url` is not resumed, and `why`.
std::string cannot_resume(std::string_view url, std::string_view why);
// Why, when the server answered the Range request with `status`, or (206) with another part than
// the rest.
std::string rest_refused(std::uint16_t status);
// Why, when the rest broke off (`cause`).
std::string rest_broke_off(std::string_view cause);
// The server answered the Range request with the whole file (`answer`): it says the file changed
// only when the answer's validator of the recorded kind differs from the recorded one (some
// servers send the whole file to every Range request).
std::string whole_instead_of_rest(std::string_view url, std::string_view recorded,
                                  const Validators& answer);
// "the patch", "the jar patch": a patch of `kind`, as a line names it.
std::string the_patch(PatchKind kind);
// The patch's request failed (`cause`), or was answered with `status`, or its body is no smaller
// than the package.
std::string patch_request_failed(PatchKind kind, std::string_view patch_url,
                                 std::string_view cause);
std::string patch_not_served(PatchKind kind, std::string_view patch_url, std::uint16_t status);
std::string patch_not_smaller(PatchKind kind, std::string_view patch_url);
// The patch's body broke off (`cause`).
std::string patch_not_fetched(PatchKind kind, std::string_view cause);
// The patch could not be applied: `what` says why, as patch_failure() does.
std::string patch_not_applied(PatchKind kind, std::string_view patch_url, std::string_view what);
// What a patch that cannot be applied is found to be.
std::string patch_failure(const patch::Error& error);
// A package that a cheaper way brought and its signature refused (`refusal`, its whole line).
std::string resumed_refused(std::string_view refusal);
std::string patched_refused(std::string_view refusal);
std::string jar_patched_refused(std::string_view refusal);

}  // namespace keelpost::ways
