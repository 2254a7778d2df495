// A jar rebuilt from the installed one through their expanded forms. A byte-level patch between
// two jars finds little to copy, because a small change to an entry changes all of its deflated
// bytes; this one works on what the entries hold instead:
//
// - an entry unchanged since the installed release is copied as its deflated bytes, without
//   inflating or deflating it;
// - a changed or new entry comes, expanded, from a zstd frame decoded against the expanded
//   entries of the installed jar, and is deflated again by the recipe that the publisher checked
//   (zlib's raw deflate at the level the patch names, memory level 8, the default strategy, a
//   window of 2^15); an entry that deflates to no other bytes than it holds is stored, and one
//   that no recipe reproduces is carried in the frame as it is;
// - the local headers, data descriptors, central directory and end record come from the frame
//   too, without the fields that the rebuild computes (CRC-32, sizes, offsets, counts), which
//   change all through a jar whenever one entry changes.
//
// The patch: "KPJARD1\n", the zlib version the publisher checked the recipes with, the length of
// the new jar, the numbers of the installed jar's entries whose expanded content the frame refers
// to (all as LEB128 numbers), then the zstd frame. The frame's base is the installed jar's own
// description (as describe() gives it) followed by the expanded content of those entries; it
// decodes to the new jar's description followed by the content of the entries it carries.
//
// Nothing here makes the rebuilt jar trusted: the caller checks its hash against the package's
// signature, as it does for every other way a package comes.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "zip/zip.hpp"

namespace keelpost::patch::jar {

inline constexpr std::string_view kMagic = "KPJARD1\n";

enum class Failure {
  NotAJarPatch,    // it does not start as one
  BaseUnreadable,  // the installed jar is no zip that can be read, or an entry is damaged
  Corrupt,         // the frame or what it decodes to does not hold together
  TooLong,         // the result would be longer than the limit, or than the patch says
  SinkRefused,     // the sink refused a piece of the result
  OutOfMemory,     // zlib or libzstd could not allocate
};

struct Error {
  Failure failure = Failure::Corrupt;
  std::string detail;
};

std::string describe(const Error& error);

// How an entry of the new jar comes.
enum class Kind : std::uint8_t {
  Copy = 0,      // the data of an installed entry, as it is
  Stored = 1,    // content from the frame, stored
  Deflated = 2,  // content from the frame, deflated by the recipe
  Carried = 3,   // the data itself from the frame
};

// How a group of the fields that the rebuild can compute stands in the file.
enum class Mode : std::uint8_t {
  Computed = 0,  // as computed
  Zero = 1,      // all zero, as in a local header followed by a data descriptor
  Literal = 2,   // something else, given in the description
};

struct PlannedEntry {
  Kind kind = Kind::Copy;
  std::uint32_t base = 0;   // Copy: the installed entry
  std::uint8_t level = 6;   // Deflated: zlib's level
  std::uint64_t length = 0; // Stored, Deflated: the content's length; Carried: the data's
  std::string header;       // the local header with its name and extra field, as in the file
  Mode header_mode = Mode::Computed;
  std::uint8_t descriptor_length = 0;  // 0, 12 or 16 (with its signature)
  Mode descriptor_mode = Mode::Computed;
  std::string descriptor;  // its 12 bytes after any signature, as in the file
};

struct PlannedRecord {
  std::uint32_t entry = 0;  // the entry it describes, in the order of the file
  std::string record;       // as in the file
  Mode sizes_mode = Mode::Computed;
  Mode offset_mode = Mode::Computed;
};

// A jar as the rebuild makes it: what comes before the entries, the entries, the central
// directory and the end record.
struct Plan {
  std::string prefix;
  std::uint64_t offset_base = 0;  // what the stated offsets do not count (zip::Archive's)
  std::vector<PlannedEntry> entries;
  std::vector<PlannedRecord> central;
  std::string end;
  Mode end_mode = Mode::Computed;
};

// What the rebuild computes of an entry, which its headers state.
struct Computed {
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
};

// The plan of `archive` as it stands, every entry a copy of itself, each group of fields judged
// against `computed` (one for each entry, in the order of the file).
Plan plan_of(const zip::Archive& archive, std::span<const Computed> computed);
// What the rebuild computes of an installed entry that it copies: its data's length, and the
// CRC-32 and size that the installed jar declares.
Computed computed_copy(const zip::Entry& entry);
// The modes of `plan` judged again against `computed`, after kinds were changed.
void judge(Plan& plan, std::span<const Computed> computed);

// The description of a plan, as the frame carries it.
std::string describe(const Plan& plan);
// The base of the frame: the installed jar's description and the expanded content of `bases`.
Expected<std::string, Error> frame_base(const zip::Archive& installed,
                                        std::span<const std::uint32_t> bases);

struct Header {
  std::string zlib_version;
  std::uint64_t length = 0;
  std::vector<std::uint32_t> bases;  // ascending
  std::size_t frame_offset = 0;
};

std::string write_header(const Header& header);
Expected<Header, Error> read_header(std::span<const char> patch);

// The most a frame may decode to for a jar of `length` bytes: its description, no longer than
// the jar with a few bytes for each entry, and its content, within the expansion limit.
std::uint64_t frame_limit(std::uint64_t length, const zip::Limits& limits);

using Sink = std::function<bool(std::span<const char>)>;

// Rebuilds the new jar from `installed` and `patch`, handing it to `sink` in order; at most
// `limit` bytes, and exactly as many as the patch states. `workers` threads deflate the entries
// (at least one). The length of the rebuilt jar, or why not.
Expected<std::uint64_t, Error> rebuild(std::span<const char> installed, std::span<const char> patch,
                                       std::uint64_t limit, const zip::Limits& limits,
                                       unsigned workers, const Sink& sink);

}  // namespace keelpost::patch::jar
