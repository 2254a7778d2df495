#include "publish/jar_patch_maker.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include "patch/jar.hpp"

// The jars are made by Python's zipfile when the tests are built (zip/make_zips.py says which).
#ifndef KEELPOST_ZIP_TEST_DATA
#error "KEELPOST_ZIP_TEST_DATA must name the directory that make_zips.py writes"
#endif

namespace keelpost::publish {
namespace {

using patch::jar::Failure;

std::string data(const std::string& name) {
  const std::string path = std::string(KEELPOST_ZIP_TEST_DATA) + "/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) ADD_FAILURE() << "missing test data " << path;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

constexpr zip::Limits kLimits{1000, 4096, 64};

struct Rebuilt {
  std::optional<patch::jar::Error> error;
  std::string output;
  std::optional<Failure> failure() const {
    if (!error) return std::nullopt;
    return error->failure;
  }
};

Rebuilt rebuild(const std::string& installed, const std::string& patch, std::uint64_t limit,
                unsigned workers = 2,
                std::function<bool(std::span<const char>)> sink = nullptr) {
  Rebuilt rebuilt;
  auto length = patch::jar::rebuild(installed, patch, limit, kLimits, workers,
                                    [&](std::span<const char> piece) {
                                      if (sink && !sink(piece)) return false;
                                      rebuilt.output.append(piece.data(), piece.size());
                                      return true;
                                    });
  if (!length) {
    rebuilt.error = length.error();
  } else {
    EXPECT_EQ(*length, rebuilt.output.size());
  }
  return rebuilt;
}

std::string made(const std::string& earlier, const std::string& release) {
  auto patch = make_jar_patch(earlier, release, kLimits, 19, 2);
  if (!patch) ADD_FAILURE() << patch.error().why;
  return patch ? patch->bytes : std::string();
}

// Between every two layouts the reader takes, the patch gives back the release byte for byte,
// however many threads deflate its entries.
TEST(JarPatch, EveryPairOfLayoutsIsRebuiltExactly) {
  const char* jars[] = {"plain.jar",    "next.jar",  "streamed.jar",
                        "prefixed.jar", "twins.jar", "launcher.jar"};
  for (const char* from : jars) {
    for (const char* to : jars) {
      SCOPED_TRACE(std::string(from) + " to " + to);
      const std::string earlier = data(from);
      const std::string release = data(to);
      const std::string patch = made(earlier, release);
      for (const unsigned workers : {1u, 4u}) {
        const Rebuilt rebuilt = rebuild(earlier, patch, release.size(), workers);
        ASSERT_FALSE(rebuilt.error) << patch::jar::describe(*rebuilt.error);
        EXPECT_TRUE(rebuilt.output == release);
      }
    }
  }
}

// Each way an entry comes is taken where it fits: unchanged entries copied, changed ones deflated
// again or stored, the one that zlib cannot make (bzip2) carried as it is.
TEST(JarPatch, EachEntryComesTheCheapestWayThatIsExact) {
  auto patch = make_jar_patch(data("plain.jar"), data("next.jar"), kLimits, 19, 2);
  ASSERT_TRUE(patch) << patch.error().why;
  EXPECT_EQ(patch->copied, 4u);   // the directory, the manifest, Data.bin, empty.txt
  EXPECT_EQ(patch->deflated, 2u);  // Main.class changed, Added.class new
  EXPECT_EQ(patch->stored, 1u);    // stored.txt changed
  EXPECT_EQ(patch->carried, 1u);   // Packed.bz2
  // Far smaller than the release: the unchanged entries and the computed fields cost nothing.
  EXPECT_LT(patch->bytes.size(), data("next.jar").size() / 5);

  auto same = make_jar_patch(data("plain.jar"), data("plain.jar"), kLimits, 19, 2);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->copied, 7u);
  EXPECT_LT(same->bytes.size(), 200u);
}

TEST(JarPatch, FilesThatAreNoJarsGetNoJarPatch) {
  const std::string jar = data("plain.jar");
  const std::string text = "a release that is no zip";
  for (const auto& [earlier, release] : {std::pair{text, jar}, std::pair{jar, text}}) {
    auto patch = make_jar_patch(earlier, release, kLimits, 19, 2);
    ASSERT_FALSE(patch);
    EXPECT_TRUE(patch.error().not_jars) << patch.error().why;
  }
}

// A patch that was damaged, made for another base or rebuilds more than allowed never gives a
// result: it fails for what is wrong with it.
TEST(JarPatch, ADamagedOrMisplacedPatchFailsForWhatIsWrong) {
  const std::string plain = data("plain.jar");
  const std::string next = data("next.jar");
  const std::string patch = made(plain, next);
  ASSERT_FALSE(patch.empty());
  const auto header = patch::jar::read_header(patch);
  ASSERT_TRUE(header);
  const struct {
    const char* fault;
    std::function<void(std::string& installed, std::string& patch, std::uint64_t& limit)> plant;
    Failure expected;
  } cases[] = {
      {"another magic", [](auto&, auto& p, auto&) { p[0] = 'X'; }, Failure::NotAJarPatch},
      {"a zstd patch instead", [](auto&, auto& p, auto&) { p = "\x28\xb5\x2f\xfd"; },
       Failure::NotAJarPatch},
      {"cut in its head", [](auto&, auto& p, auto&) { p.resize(10); }, Failure::Corrupt},
      {"cut in its frame", [](auto&, auto& p, auto&) { p.pop_back(); }, Failure::Corrupt},
      {"a byte of its frame changed", [](auto&, auto& p, auto&) { p[p.size() - 20] ^= 0x20; },
       Failure::Corrupt},
      {"bytes after its frame", [](auto&, auto& p, auto&) { p += "more"; }, Failure::Corrupt},
      {"a longer release than the package's length",
       [&](auto&, auto&, auto& limit) { limit = next.size() - 1; }, Failure::TooLong},
      {"applied to another release", [&](auto& installed, auto&, auto&) { installed = next; },
       Failure::Corrupt},
      {"applied to a file that is no jar",
       [](auto& installed, auto&, auto&) { installed = "not a jar"; }, Failure::BaseUnreadable},
      {"an entry of the installed jar damaged",
       [&](auto& installed, auto&, auto&) {
         // Main.class, whose content the frame refers to.
         auto archive = zip::read(plain, kLimits);
         installed[archive->entries[2].data_offset + 100] ^= 0x11;
       },
       Failure::BaseUnreadable},
  };
  for (const auto& c : cases) {
    std::string installed = plain;
    std::string broken = patch;
    std::uint64_t limit = next.size();
    c.plant(installed, broken, limit);
    const Rebuilt rebuilt = rebuild(installed, broken, limit);
    EXPECT_EQ(rebuilt.failure(), c.expected) << c.fault;
    EXPECT_TRUE(rebuilt.output.empty()) << c.fault << ": nothing handed over";
  }
  // The stated length is the release's, and the rebuild holds to it.
  std::string longer = patch::jar::write_header({header->zlib_version, header->length + 1,
                                                 header->bases}) +
                       patch.substr(header->frame_offset);
  EXPECT_EQ(rebuild(plain, longer, next.size() + 1).failure(), Failure::Corrupt);
  std::string shorter = patch::jar::write_header({header->zlib_version, header->length - 1,
                                                  header->bases}) +
                        patch.substr(header->frame_offset);
  EXPECT_EQ(rebuild(plain, shorter, next.size()).failure(), Failure::TooLong);
}

TEST(JarPatch, ASinkThatRefusesStopsTheRebuild) {
  const std::string plain = data("plain.jar");
  const std::string next = data("next.jar");
  int pieces = 0;
  const Rebuilt rebuilt =
      rebuild(plain, made(plain, next), next.size(), 2, [&](std::span<const char>) {
        return ++pieces < 1;
      });
  EXPECT_EQ(rebuilt.failure(), Failure::SinkRefused);
  EXPECT_EQ(pieces, 1);
}

// The head names the zlib that checked the recipes, the release's length and the installed
// entries whose expanded content the frame refers to: those of the names that changed.
TEST(JarPatch, TheHeadNamesZlibTheLengthAndTheEntriesReferredTo) {
  const std::string patch = made(data("plain.jar"), data("next.jar"));
  const auto header = patch::jar::read_header(patch);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->zlib_version, zip::linked_zlib_version());
  EXPECT_EQ(header->length, data("next.jar").size());
  // Main.class (2) and stored.txt (5): the installed entries of the names that changed.
  EXPECT_EQ(header->bases, (std::vector<std::uint32_t>{2, 5}));
  // The head round-trips.
  const std::string again = patch::jar::write_header(*header);
  EXPECT_EQ(again, patch.substr(0, header->frame_offset));
}

}  // namespace
}  // namespace keelpost::publish
