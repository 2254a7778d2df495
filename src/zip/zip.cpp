#include "zip/zip.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>

namespace keelpost::zip {
namespace {

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kDescriptorSignature = 0x08074b50;
constexpr std::size_t kLocalLength = 30;
constexpr std::size_t kCentralLength = 46;
constexpr std::size_t kEndLength = 22;
constexpr std::size_t kZip64LocatorLength = 20;
constexpr std::size_t kLongestComment = 0xffff;
constexpr std::uint16_t kEncrypted = 1;
constexpr std::uint16_t kHasDescriptor = 8;
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;

std::uint16_t u16(std::span<const char> bytes, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t u32(std::span<const char> bytes, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

Unexpected<Error> fail(Failure failure, std::string detail) {
  return Unexpected(Error{failure, std::move(detail)});
}

// Whether [offset, offset + length) lies within [0, end).
bool within(std::uint64_t offset, std::uint64_t length, std::uint64_t end) {
  return offset <= end && length <= end - offset;
}

// The end record: the last place from which a record with its comment reaches exactly to the
// end of the file.
std::optional<std::uint64_t> find_end(std::span<const char> file) {
  if (file.size() < kEndLength) return std::nullopt;
  const std::uint64_t last = file.size() - kEndLength;
  const std::uint64_t first = last > kLongestComment ? last - kLongestComment : 0;
  for (std::uint64_t at = last + 1; at-- > first;) {
    if (u32(file, at) == kEndSignature && at + kEndLength + u16(file, at + 20) == file.size()) {
      return at;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string describe(const Error& error) {
  std::string text;
  switch (error.failure) {
    case Failure::NoEndRecord:
      text = "it has no zip end record";
      break;
    case Failure::Zip64:
      text = "it is a zip64 archive, which is not read";
      break;
    case Failure::SplitArchive:
      text = "it is an archive split over several disks";
      break;
    case Failure::OutOfBounds:
      text = "it states a part that lies outside the file";
      break;
    case Failure::BadRecord:
      text = "it holds a damaged record";
      break;
    case Failure::TooManyEntries:
      text = "it holds more entries than are read";
      break;
    case Failure::NameTooLong:
      text = "it holds a name longer than is read";
      break;
    case Failure::TooLarge:
      text = "its entries would expand beyond the limit";
      break;
    case Failure::Layout:
      text = "its entries do not follow one another";
      break;
    case Failure::NotExpandable:
      text = "it holds an entry that is encrypted or compressed in another way";
      break;
    case Failure::Damaged:
      text = "an entry does not inflate to its declared length and CRC-32";
      break;
  }
  if (!error.detail.empty()) text += " (" + error.detail + ")";
  return text;
}

Expected<Archive, Error> read(std::span<const char> file, const Limits& limits) {
  const auto end = find_end(file);
  if (!end) return fail(Failure::NoEndRecord, {});
  if (*end >= kZip64LocatorLength && u32(file, *end - kZip64LocatorLength) == kZip64LocatorSignature) {
    return fail(Failure::Zip64, "a zip64 end record locator");
  }
  const std::uint16_t disk = u16(file, *end + 4);
  const std::uint16_t central_disk = u16(file, *end + 6);
  const std::uint16_t on_disk = u16(file, *end + 8);
  const std::uint16_t count = u16(file, *end + 10);
  const std::uint32_t central_length = u32(file, *end + 12);
  const std::uint32_t central_offset = u32(file, *end + 16);
  if (count == 0xffff || central_length == 0xffffffff || central_offset == 0xffffffff) {
    return fail(Failure::Zip64, "the end record defers to a zip64 one");
  }
  if (disk != 0 || central_disk != 0 || on_disk != count) return fail(Failure::SplitArchive, {});
  if (count > limits.entries) {
    return fail(Failure::TooManyEntries,
                std::to_string(count) + " entries, at most " + std::to_string(limits.entries));
  }
  // The central directory ends where the end record begins; what its stated offset leaves
  // between them is a prefix that the offsets do not count.
  if (central_length > *end) {
    return fail(Failure::OutOfBounds, "a central directory longer than what precedes the end record");
  }
  const std::uint64_t central_start = *end - central_length;
  if (central_offset > central_start) {
    return fail(Failure::Layout, "the central directory does not end where the end record begins");
  }
  const std::uint64_t shift = central_start - central_offset;
  if (std::uint64_t{count} * kCentralLength > central_length) {
    return fail(Failure::OutOfBounds, "the central directory is too short for its entries");
  }

  Archive archive;
  archive.bytes = file;
  archive.offset_base = shift;
  archive.central_offset = central_start;
  archive.central_length = central_length;
  archive.end_offset = *end;
  archive.entries.reserve(count);
  std::uint64_t at = central_start;
  std::uint64_t expanded = 0;
  const std::uint64_t expansion_limit =
      limits.expansion_factor > std::numeric_limits<std::uint64_t>::max() / (file.size() + 1)
          ? std::numeric_limits<std::uint64_t>::max()
          : limits.expansion_factor * file.size();
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!within(at, kCentralLength, *end) || u32(file, at) != kCentralSignature) {
      return fail(Failure::BadRecord, "central record " + std::to_string(i));
    }
    Entry entry;
    entry.flags = u16(file, at + 8);
    entry.method = u16(file, at + 10);
    entry.crc = u32(file, at + 16);
    const std::uint32_t compressed = u32(file, at + 20);
    const std::uint32_t size = u32(file, at + 24);
    const std::uint16_t name_length = u16(file, at + 28);
    const std::uint16_t extra_length = u16(file, at + 30);
    const std::uint16_t comment_length = u16(file, at + 32);
    const std::uint16_t start_disk = u16(file, at + 34);
    const std::uint32_t stated_offset = u32(file, at + 42);
    if (compressed == 0xffffffff || size == 0xffffffff || stated_offset == 0xffffffff ||
        start_disk == 0xffff) {
      return fail(Failure::Zip64, "central record " + std::to_string(i) + " defers to zip64");
    }
    if (start_disk != 0) return fail(Failure::SplitArchive, {});
    if (name_length > limits.name_bytes) {
      return fail(Failure::NameTooLong, std::to_string(name_length) + " bytes, at most " +
                                            std::to_string(limits.name_bytes));
    }
    const std::uint64_t record_length =
        kCentralLength + std::uint64_t{name_length} + extra_length + comment_length;
    if (!within(at, record_length, *end)) {
      return fail(Failure::OutOfBounds, "central record " + std::to_string(i));
    }
    entry.central_offset = at;
    entry.central_length = static_cast<std::uint32_t>(record_length);
    entry.name = std::string_view(file.data() + at + kCentralLength, name_length);
    entry.data_length = compressed;
    entry.size = size;
    expanded += size;
    if (expanded > expansion_limit) {
      return fail(Failure::TooLarge, "more than " + std::to_string(limits.expansion_factor) +
                                         " times the archive's " + std::to_string(file.size()) +
                                         " bytes");
    }

    // Its local header, which must agree with the record.
    const std::uint64_t header_offset = stated_offset + shift;
    entry.header_offset = header_offset;
    if (!within(header_offset, kLocalLength, central_start) ||
        u32(file, header_offset) != kLocalSignature) {
      return fail(Failure::BadRecord, "the local header of entry " + std::to_string(i));
    }
    const std::uint16_t local_name = u16(file, header_offset + 26);
    const std::uint16_t local_extra = u16(file, header_offset + 28);
    const std::uint64_t header_length = kLocalLength + std::uint64_t{local_name} + local_extra;
    if (!within(header_offset, header_length, central_start)) {
      return fail(Failure::OutOfBounds, "the local header of entry " + std::to_string(i));
    }
    if (u16(file, header_offset + 6) != entry.flags || u16(file, header_offset + 8) != entry.method ||
        local_name != name_length ||
        std::memcmp(file.data() + header_offset + kLocalLength, entry.name.data(), name_length) != 0) {
      return fail(Failure::BadRecord,
                  "the local header of entry " + std::to_string(i) + " differs from its record");
    }
    entry.header_length = static_cast<std::uint32_t>(header_length);
    entry.data_offset = header_offset + header_length;
    if (!within(entry.data_offset, entry.data_length, central_start)) {
      return fail(Failure::OutOfBounds, "the data of entry " + std::to_string(i));
    }
    archive.entries.push_back(entry);
    at += record_length;
  }
  if (at != *end) return fail(Failure::Layout, "bytes after the last central record");

  // The entries in the order of the file, which must leave neither gaps nor overlaps.
  std::vector<std::uint32_t> order(archive.entries.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return archive.entries[a].header_offset < archive.entries[b].header_offset;
  });
  std::vector<Entry> sorted;
  sorted.reserve(order.size());
  std::vector<std::uint32_t> position(order.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) {
    sorted.push_back(archive.entries[order[i]]);
    position[order[i]] = i;
  }
  archive.central_order.resize(order.size());
  for (std::uint32_t record = 0; record < order.size(); ++record) {
    archive.central_order[record] = position[record];
  }
  archive.prefix_length = sorted.empty() ? central_start : sorted.front().header_offset;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    Entry& entry = sorted[i];
    const std::uint64_t next = i + 1 < sorted.size() ? sorted[i + 1].header_offset : central_start;
    const std::uint64_t data_end = entry.data_offset + entry.data_length;
    if (entry.flags & kHasDescriptor) {
      // With its signature or without: whichever makes it end where the next part begins.
      if (next == data_end + 16 && u32(file, data_end) == kDescriptorSignature) {
        entry.descriptor_length = 16;
      } else if (next == data_end + 12) {
        entry.descriptor_length = 12;
      } else {
        return fail(Failure::Layout, "no data descriptor after entry " + std::to_string(i));
      }
    }
    if (entry.end() != next) {
      return fail(Failure::Layout, "entry " + std::to_string(i) + " does not end where the next part begins");
    }
  }
  archive.entries = std::move(sorted);
  return archive;
}

bool expandable(const Entry& entry) {
  return !(entry.flags & kEncrypted) && (entry.method == kStored || entry.method == kDeflated);
}

Expected<void, Error> expand(const Archive& archive, const Entry& entry, std::string& out) {
  if (!expandable(entry)) return fail(Failure::NotExpandable, std::string(entry.name));
  const std::span<const char> data = archive.data(entry);
  const std::size_t start = out.size();
  const auto damaged = [&](const char* why) {
    out.resize(start);
    return fail(Failure::Damaged, std::string(entry.name) + ": " + why);
  };
  if (entry.method == kStored) {
    if (entry.data_length != entry.size) return damaged("a stored entry of another length");
    out.append(data.data(), data.size());
  } else {
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return damaged("zlib cannot start");
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    std::size_t left = data.size();
    int result = Z_OK;
    // The output grows as inflating reaches it, never past the declared size: one more byte
    // than that is room only to find out that the data goes on.
    constexpr std::size_t kStep = 256 * 1024;
    while (result == Z_OK) {
      const std::size_t produced = out.size() - start;
      if (produced > entry.size) break;
      const std::size_t room = static_cast<std::size_t>(
          std::min<std::uint64_t>(kStep, entry.size - produced + 1));
      out.resize(out.size() + room);
      const uInt in_now = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
      stream.avail_in = in_now;
      stream.next_out = reinterpret_cast<Bytef*>(out.data() + out.size() - room);
      stream.avail_out = static_cast<uInt>(room);
      result = inflate(&stream, Z_NO_FLUSH);
      left -= in_now - stream.avail_in;
      out.resize(out.size() - stream.avail_out);
    }
    inflateEnd(&stream);
    if (result != Z_STREAM_END) return damaged("its deflate stream is damaged or too long");
    if (left != 0) return damaged("bytes after its deflate stream");
    if (out.size() - start != entry.size) return damaged("another length than declared");
  }
  if (crc32(std::span<const char>(out).subspan(start)) != entry.crc) {
    return damaged("another CRC-32 than declared");
  }
  return {};
}

std::uint32_t crc32(std::span<const char> bytes) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  const auto* at = reinterpret_cast<const Bytef*>(bytes.data());
  std::size_t left = bytes.size();
  while (left > 0) {
    const uInt now = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
    crc = ::crc32(crc, at, now);
    at += now;
    left -= now;
  }
  return static_cast<std::uint32_t>(crc);
}

std::string deflate(std::span<const char> content, int level) {
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return {};
  }
  std::string out(deflateBound(&stream, static_cast<uLong>(content.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  stream.avail_in = static_cast<uInt>(content.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = ::deflate(&stream, Z_FINISH);
  out.resize(out.size() - stream.avail_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) return {};
  return out;
}

std::string linked_zlib_version() {
  return zlibVersion();
}

}  // namespace keelpost::zip
