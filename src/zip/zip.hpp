// A zip archive (a jar) read as hostile input: every offset, length and count it states is
// checked against the file and against the limits it is read with before anything is taken
// from it, and the content of an entry is trusted only once it has been inflated and found to
// have the length and CRC-32 that the archive declares.
//
// Only the layout that a rebuild can reproduce is read: entries one after another with nothing
// between them (after an optional prefix, such as a launcher script), each a local header, its
// data and, when its flags say so, a data descriptor; then the central directory; then the end
// record, whose comment ends the file. A prefix whose length the offsets do not count (a launcher
// script put before a zip without adjusting it) is read as such, the way Java's own reader finds
// it: the central directory is taken to end where the end record begins. Zip64 archives and archives split over disks are refused
// as such, not misread. An entry that is itself an archive (a jar inside a jar) is never opened:
// its bytes are one entry's content like any other, so there is no nesting to bound.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"

namespace keelpost::zip {

struct Limits {
  std::uint64_t entries = 0;     // entries in one archive
  std::uint64_t name_bytes = 0;  // the bytes of one entry's name
  // The expanded entries together may hold at most this many times the archive's length.
  std::uint64_t expansion_factor = 0;
};

enum class Failure {
  NoEndRecord,    // no end record where one must be: not a zip, or cut short
  Zip64,          // a zip64 archive, which is not read
  SplitArchive,   // an archive over several disks
  OutOfBounds,    // an offset or a length that points outside the file or its part of it
  BadRecord,      // a record without its signature, or one that contradicts another
  TooManyEntries, // more entries than the limit
  NameTooLong,    // a name longer than the limit
  TooLarge,       // the declared expanded sizes add up to more than the limit allows
  Layout,         // gaps, overlaps or entries in another order than their records say
  NotExpandable,  // an entry that is encrypted or compressed otherwise than stored or deflated
  Damaged,        // an entry whose data does not inflate to its declared length and CRC-32
};

struct Error {
  Failure failure = Failure::BadRecord;
  std::string detail;
};

std::string describe(const Error& error);

// One entry, as the central directory and its local header state it, checked.
struct Entry {
  std::uint64_t header_offset = 0;  // the local header
  std::uint32_t header_length = 0;  // the local header with its name and extra field
  std::uint64_t data_offset = 0;
  std::uint64_t data_length = 0;     // the compressed size
  std::uint32_t descriptor_length = 0;  // 0, 12 or 16 (with its signature)
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;    // declared: trusted only by expand()
  std::uint64_t size = 0;   // declared expanded size: trusted only by expand()
  std::string_view name;    // the central directory's, equal to the local header's
  std::uint64_t central_offset = 0;  // its record in the central directory
  std::uint32_t central_length = 0;

  std::uint64_t end() const { return data_offset + data_length + descriptor_length; }
};

struct Archive {
  std::span<const char> bytes;       // the whole file, referred to, not copied
  std::uint64_t prefix_length = 0;   // bytes before the first entry
  // What the stated offsets do not count: the length of a prefix put before the zip without
  // adjusting them, else 0. Every offset here is one in the file.
  std::uint64_t offset_base = 0;
  std::vector<Entry> entries;        // in the order of the file
  // For each record of the central directory in its order, the entry it describes.
  std::vector<std::uint32_t> central_order;
  std::uint64_t central_offset = 0;
  std::uint64_t central_length = 0;
  std::uint64_t end_offset = 0;  // the end record, which with its comment ends the file

  std::span<const char> slice(std::uint64_t offset, std::uint64_t length) const {
    return bytes.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
  }
  std::span<const char> data(const Entry& entry) const {
    return slice(entry.data_offset, entry.data_length);
  }
};

// Reads the archive that `file` holds. `file` must outlive the archive.
Expected<Archive, Error> read(std::span<const char> file, const Limits& limits);

// The content of a stored or deflated entry, appended to `out`: inflated without trusting its
// declared size (it is never allocated before it is reached, and never exceeded), and checked
// against it and against the declared CRC-32.
Expected<void, Error> expand(const Archive& archive, const Entry& entry, std::string& out);

// Whether expand() can give the entry's content.
bool expandable(const Entry& entry);

// CRC-32 of `bytes`, as a zip states it.
std::uint32_t crc32(std::span<const char> bytes);

// The compressed data of a deflated entry: raw deflate (no zlib header) of `content` with zlib
// at `level`, memory level 8, the default strategy and a window of 2^15 bytes, the settings of
// most jar builders. Empty when zlib fails (it cannot run out of room here: only of memory).
std::string deflate(std::span<const char> content, int level);

// The version of the zlib that inflates and deflates here, for a recipe made elsewhere.
std::string linked_zlib_version();

}  // namespace keelpost::zip
