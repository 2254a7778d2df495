// libFuzzer target for the zip reader: no archive may crash it, make it read outside the file or
// allocate without bound. What it accepts holds together: the entries follow one another from the
// prefix to the central directory, every part lies inside the file, and an entry that expands
// gives exactly its declared size, never more than the limits allow in all.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "zip/zip.hpp"

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace keelpost::zip;
  const std::span<const char> file(reinterpret_cast<const char*>(data), size);
  constexpr Limits kLimits{4096, 1024, 64};
  auto archive = read(file, kLimits);
  if (!archive) return 0;
  if (archive->entries.size() > kLimits.entries) fail("more entries than the limit");
  if (archive->central_order.size() != archive->entries.size()) fail("central order of another size");
  std::uint64_t at = archive->prefix_length;
  std::uint64_t expanded = 0;
  for (const Entry& entry : archive->entries) {
    if (entry.header_offset != at) fail("an entry that does not follow the one before");
    if (entry.data_offset != entry.header_offset + entry.header_length) fail("data not after its header");
    if (entry.name.size() > kLimits.name_bytes) fail("a name longer than the limit");
    at = entry.end();
    if (at > archive->central_offset) fail("an entry past the central directory");
    if (!expandable(entry)) continue;
    std::string content;
    if (expand(*archive, entry, content)) {
      if (content.size() != entry.size) fail("expanded to another size than declared");
      if (crc32(content) != entry.crc) fail("expanded to another CRC-32 than declared");
      expanded += content.size();
    } else if (!content.empty()) {
      fail("a failed expansion left bytes behind");
    }
  }
  if (at != archive->central_offset) fail("entries that stop short of the central directory");
  if (archive->central_offset + archive->central_length != archive->end_offset) fail("central directory apart from the end record");
  if (archive->end_offset >= size) fail("an end record outside the file");
  if (expanded > kLimits.expansion_factor * size) fail("expanded beyond the limit");
  return 0;
}
