#include "zip/zip.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

// The jars are made by Python's zipfile when the tests are built (make_zips.py says which).
#ifndef KEELPOST_ZIP_TEST_DATA
#error "KEELPOST_ZIP_TEST_DATA must name the directory that make_zips.py writes"
#endif

namespace keelpost::zip {
namespace {

std::string data(const std::string& name) {
  const std::string path = std::string(KEELPOST_ZIP_TEST_DATA) + "/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) ADD_FAILURE() << "missing test data " << path;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

constexpr Limits kLimits{1000, 4096, 64};
constexpr std::size_t kPlainEntries = 7;

std::optional<Failure> failure_of(const std::string& file, const Limits& limits = kLimits) {
  auto archive = read(file, limits);
  if (!archive) return archive.error().failure;
  for (const Entry& entry : archive->entries) {
    if (!expandable(entry)) return Failure::NotExpandable;
    std::string content;
    if (auto expanded = expand(*archive, entry, content); !expanded) {
      return expanded.error().failure;
    }
  }
  return std::nullopt;
}

void put16(std::string& file, std::size_t at, std::uint16_t value) {
  file[at] = static_cast<char>(value & 0xff);
  file[at + 1] = static_cast<char>(value >> 8);
}

void put32(std::string& file, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) file[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

std::uint32_t get32(const std::string& file, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(file[at + i]);
  return value;
}

// Where the parts of plain.jar lie, found the way a reader finds them.
struct Places {
  std::size_t end = 0;      // the end record
  std::size_t central = 0;  // the first central record
  std::size_t second_central = 0;
  std::size_t local_of_main = 0;    // the local header of entry 2, deflated text
  std::size_t data_of_main = 0;
};

Places places(const std::string& file) {
  Places p;
  p.end = file.rfind(std::string("PK\x05\x06", 4));
  p.central = get32(file, p.end + 16);
  p.second_central = file.find(std::string("PK\x01\x02", 4), p.central + 1);
  auto archive = read(file, kLimits);
  if (!archive) ADD_FAILURE() << describe(archive.error());
  p.local_of_main = archive->entries.at(2).header_offset;
  p.data_of_main = archive->entries.at(2).data_offset;
  return p;
}

TEST(ZipRead, EveryLayoutOfTheTestJarsGivesItsEntriesBack) {
  const struct {
    const char* jar;
    std::uint64_t prefix;
    std::uint64_t offset_base;
    std::uint32_t descriptor;
  } cases[] = {
      {"plain.jar", 0, 0, 0},
      {"streamed.jar", 0, 0, 16},
      {"prefixed.jar", 35, 0, 0},
      {"launcher.jar", 35, 35, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.jar);
    const std::string file = data(c.jar);
    auto archive = read(file, kLimits);
    ASSERT_TRUE(archive) << describe(archive.error());
    EXPECT_EQ(archive->prefix_length, c.prefix);
    EXPECT_EQ(archive->offset_base, c.offset_base);
    ASSERT_EQ(archive->entries.size(), kPlainEntries);
    EXPECT_EQ(archive->entries[1].name, "META-INF/MANIFEST.MF");
    EXPECT_EQ(archive->entries.back().end(), archive->central_offset);
    for (std::size_t i = 0; i < kPlainEntries; ++i) {
      const Entry& entry = archive->entries[i];
      EXPECT_EQ(entry.descriptor_length, c.descriptor) << entry.name;
      EXPECT_EQ(archive->central_order[i], i);
      std::string content;
      ASSERT_TRUE(expand(*archive, entry, content)) << entry.name;
      EXPECT_EQ(content, data("plain.d/" + std::to_string(i))) << entry.name;
    }
  }
}

// What Java's zip (zlib at level 6) and Python's both make, deflated again to the same bytes: the
// recipe a jar patch relies on.
TEST(ZipDeflate, TheDeflatedEntriesOfAJarComeBackBitForBit) {
  const std::string file = data("plain.jar");
  auto archive = read(file, kLimits);
  ASSERT_TRUE(archive);
  int deflated = 0;
  for (const Entry& entry : archive->entries) {
    if (entry.method != 8) continue;
    ++deflated;
    std::string content;
    ASSERT_TRUE(expand(*archive, entry, content));
    const std::span<const char> original = archive->data(entry);
    EXPECT_EQ(deflate(content, 6), std::string(original.begin(), original.end())) << entry.name;
    EXPECT_EQ(crc32(content), entry.crc);
  }
  EXPECT_EQ(deflated, 5);
}

// Each fault planted in plain.jar, and what reading or expanding it is refused for.
TEST(ZipRead, AHostileArchiveIsRefusedForWhatIsWrongWithIt) {
  const std::string plain = data("plain.jar");
  const Places at = places(plain);
  const struct {
    const char* fault;
    std::function<void(std::string&)> plant;
    Failure expected;
  } cases[] = {
      {"cut short by a byte", [](std::string& f) { f.pop_back(); }, Failure::NoEndRecord},
      {"not a zip", [](std::string& f) { f = "just some text, no archive at all"; },
       Failure::NoEndRecord},
      {"too short for an end record", [](std::string& f) { f = "PK\x05\x06"; },
       Failure::NoEndRecord},
      {"an entry count that defers to zip64",
       [&](std::string& f) { put16(f, at.end + 8, 0xffff), put16(f, at.end + 10, 0xffff); },
       Failure::Zip64},
      {"a central offset that defers to zip64",
       [&](std::string& f) { put32(f, at.end + 16, 0xffffffff); }, Failure::Zip64},
      {"a zip64 locator before the end record",
       [&](std::string& f) { f.insert(at.end, std::string("PK\x06\x07", 4) + std::string(16, '\0')); },
       Failure::Zip64},
      {"a compressed size that defers to zip64",
       [&](std::string& f) { put32(f, at.central + 20, 0xffffffff); }, Failure::Zip64},
      {"a second disk", [&](std::string& f) { put16(f, at.end + 4, 1); }, Failure::SplitArchive},
      {"a central directory stated a byte shorter than it is",
       [&](std::string& f) { put32(f, at.end + 12, get32(f, at.end + 12) - 1); },
       Failure::BadRecord},
      {"a central directory stated a byte longer than it is",
       [&](std::string& f) { put32(f, at.end + 12, get32(f, at.end + 12) + 1); }, Failure::Layout},
      {"a central directory longer than the file",
       [&](std::string& f) { put32(f, at.end + 12, 0x7fffffff); }, Failure::OutOfBounds},
      {"fewer entries than central records",
       [&](std::string& f) { put16(f, at.end + 8, 6), put16(f, at.end + 10, 6); }, Failure::Layout},
      {"more entries than central records",
       [&](std::string& f) { put16(f, at.end + 8, 8), put16(f, at.end + 10, 8); },
       Failure::BadRecord},
      {"a central record without its signature", [&](std::string& f) { f[at.second_central] = 'X'; },
       Failure::BadRecord},
      {"a local header offset into another entry",
       [&](std::string& f) { put32(f, at.second_central + 42, 40); }, Failure::BadRecord},
      {"a local header offset past the file",
       [&](std::string& f) { put32(f, at.second_central + 42, 0x7fffffff); }, Failure::BadRecord},
      {"a compressed size past the central directory",
       [&](std::string& f) { put32(f, at.second_central + 20, 0x7fffffff); }, Failure::OutOfBounds},
      {"a name running past the central directory",
       [&](std::string& f) { put16(f, at.second_central + 28, 4000); }, Failure::OutOfBounds},
      {"a name longer than the limit",
       [&](std::string& f) { put16(f, at.second_central + 28, 5000); }, Failure::NameTooLong},
      {"an expanded size beyond the expansion limit",
       [&](std::string& f) { put32(f, at.second_central + 24, 0x7fffffff); }, Failure::TooLarge},
      {"a local header whose method differs from its record",
       [&](std::string& f) { put16(f, at.local_of_main + 8, 0); }, Failure::BadRecord},
      {"a local header whose name differs from its record",
       [&](std::string& f) { f[at.local_of_main + 30] ^= 1; }, Failure::BadRecord},
      {"a damaged deflate stream", [&](std::string& f) { f[at.data_of_main + 3] ^= 0x55; },
       Failure::Damaged},
      {"another method in the record and the header",
       [&](std::string& f) {
         put16(f, at.local_of_main + 8, 12);
         const std::size_t third = f.find(std::string("PK\x01\x02", 4), at.second_central + 1);
         put16(f, third + 10, 12);
       },
       Failure::NotExpandable},
  };
  for (const auto& c : cases) {
    std::string file = plain;
    c.plant(file);
    EXPECT_EQ(failure_of(file), c.expected) << c.fault;
  }
  // The planted faults are all that is wrong: the jar itself is read whole.
  EXPECT_EQ(failure_of(plain), std::nullopt);
}

// The declared size and CRC-32 are trusted only once the entry has been inflated to them.
TEST(ZipExpand, AnEntryMustInflateToItsDeclaredSizeAndCrc) {
  const std::string plain = data("plain.jar");
  const std::size_t third = [&] {
    const Places at = places(plain);
    return plain.find(std::string("PK\x01\x02", 4), at.second_central + 1);
  }();
  const std::uint32_t size = get32(plain, third + 24);
  const struct {
    const char* fault;
    std::size_t offset;
    std::uint32_t value;
  } cases[] = {
      {"one byte short", third + 24, size - 1},
      {"one byte more", third + 24, size + 1},
      {"nothing at all", third + 24, 0},
      {"another CRC-32", third + 16, get32(plain, third + 16) ^ 1},
  };
  for (const auto& c : cases) {
    std::string file = plain;
    put32(file, c.offset, c.value);
    auto archive = read(file, kLimits);
    ASSERT_TRUE(archive) << c.fault;
    std::string content = "kept";
    auto expanded = expand(*archive, archive->entries[2], content);
    ASSERT_FALSE(expanded) << c.fault;
    EXPECT_EQ(expanded.error().failure, Failure::Damaged) << c.fault;
    EXPECT_EQ(content, "kept") << c.fault << ": what came before is left as it was";
  }
}

TEST(ZipRead, TheLimitsAreHeldAtTheirEdge) {
  const std::string plain = data("plain.jar");
  EXPECT_EQ(failure_of(plain, {kPlainEntries, 4096, 64}), std::nullopt);
  EXPECT_EQ(failure_of(plain, {kPlainEntries - 1, 4096, 64}), Failure::TooManyEntries);
  // The longest name, org/example/Other.class and its siblings, is 23 bytes.
  EXPECT_EQ(failure_of(plain, {1000, 23, 64}), std::nullopt);
  EXPECT_EQ(failure_of(plain, {1000, 22, 64}), Failure::NameTooLong);
  // Its entries expand to about two and a half times the jar's length.
  EXPECT_EQ(failure_of(plain, {1000, 4096, 3}), std::nullopt);
  EXPECT_EQ(failure_of(plain, {1000, 4096, 2}), Failure::TooLarge);
}

// Two central records for one local header would let an archive say more than it holds.
TEST(ZipRead, EntriesThatShareTheirBytesAreRefused) {
  std::string twins = data("twins.jar");
  ASSERT_EQ(failure_of(twins), std::nullopt);
  const std::size_t end = twins.rfind(std::string("PK\x05\x06", 4));
  const std::size_t first = get32(twins, end + 16);
  const std::size_t second = twins.find(std::string("PK\x01\x02", 4), first + 1);
  put32(twins, second + 42, get32(twins, first + 42));
  EXPECT_EQ(failure_of(twins), Failure::Layout);
}

}  // namespace
}  // namespace keelpost::zip
