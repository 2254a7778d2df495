#include "patch/patch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

// The patches are made by Debian's zstd when the tests are built (make_patches.py says how).
#ifndef KEELPOST_PATCH_TEST_DATA
#error "KEELPOST_PATCH_TEST_DATA must name the directory that make_patches.py writes"
#endif

namespace keelpost::patch {
namespace {

std::string data(const char* name) {
  const std::string path = std::string(KEELPOST_PATCH_TEST_DATA) + "/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) ADD_FAILURE() << "missing test data " << path;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Outcome {
  std::optional<Error> error;
  std::string output;

  std::optional<Failure> failure() const {
    if (!error) return std::nullopt;
    return error->failure;
  }
};

// Decodes `patch` against `base`, handing it over in pieces of `piece` bytes.
Outcome decode(const std::string& base, const std::string& patch, std::uint64_t limit,
               std::size_t piece = 4096) {
  Outcome outcome;
  auto decoder = Decoder::start(base, limit, [&](std::span<const char> bytes) {
    outcome.output.append(bytes.data(), bytes.size());
    return true;
  });
  if (!decoder) {
    outcome.error = decoder.error();
    return outcome;
  }
  for (std::size_t at = 0; at < patch.size(); at += piece) {
    auto fed =
        decoder->feed(std::span<const char>(patch).subspan(at, std::min(piece, patch.size() - at)));
    if (!fed) {
      outcome.error = fed.error();
      return outcome;
    }
  }
  auto total = decoder->finish();
  if (!total) {
    outcome.error = total.error();
  } else {
    EXPECT_EQ(*total, outcome.output.size());
    EXPECT_EQ(decoder->written(), outcome.output.size());
  }
  return outcome;
}

class PatchTest : public ::testing::Test {
 protected:
  const std::string base = data("base");
  const std::string target = data("new");
  const std::string patch = data("level3.zst");
};

TEST_F(PatchTest, RebuildsTheNewFileHoweverThePatchWasMadeAndCut) {
  struct Case {
    const char* patch;
    const char* base;
    const char* result;
  };
  const Case cases[] = {
      {"level3.zst", "base", "new"},      {"level19.zst", "base", "new"},
      {"long31.zst", "base", "new"},      {"no-content-size.zst", "base", "new"},
      {"from-empty.zst", "empty", "new"}, {"empty.zst", "base", "empty"},
  };
  for (const Case& c : cases) {
    const std::string expected = data(c.result);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.patch) + " in pieces of " + std::to_string(piece));
      const Outcome outcome = decode(data(c.base), data(c.patch), expected.size(), piece);
      ASSERT_FALSE(outcome.error) << outcome.error->detail;
      EXPECT_TRUE(outcome.output == expected);
    }
  }
}

TEST_F(PatchTest, APatchFromAnotherBaseIsRefused) {
  // The same size, other bytes: the result fails the frame's checksum. A shorter base: the
  // patch refers to bytes it does not have.
  for (const std::string& other : {data("other"), base.substr(0, base.size() / 2)}) {
    const Outcome outcome = decode(other, patch, target.size());
    ASSERT_TRUE(outcome.error);
    EXPECT_TRUE(outcome.error->failure == Failure::ChecksumMismatch ||
                outcome.error->failure == Failure::Corrupt)
        << outcome.error->detail;
  }
}

TEST_F(PatchTest, TruncatedPatchesAreRefusedAtTheirEnd) {
  for (const std::size_t length : {std::size_t{0}, std::size_t{3}, std::size_t{4}, std::size_t{9},
                                   patch.size() / 2, patch.size() - 1}) {
    SCOPED_TRACE(length);
    const Outcome outcome = decode(base, patch.substr(0, length), target.size());
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->failure, Failure::Truncated) << outcome.error->detail;
  }
}

TEST_F(PatchTest, DamagedPatchesAreRefused) {
  struct Case {
    std::size_t at;  // the byte changed
    std::vector<Failure> expected;
  };
  const Case cases[] = {
      {0, {Failure::NotAPatch}},  // the magic number
      {3, {Failure::NotAPatch}},
      {patch.size() / 2, {Failure::Corrupt, Failure::ChecksumMismatch}},
      {patch.size() - 1, {Failure::ChecksumMismatch}},  // the checksum itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    std::string damaged = patch;
    damaged[c.at] = static_cast<char>(damaged[c.at] ^ 0x5a);
    const Outcome outcome = decode(base, damaged, target.size());
    ASSERT_TRUE(outcome.error);
    EXPECT_NE(std::find(c.expected.begin(), c.expected.end(), outcome.error->failure),
              c.expected.end())
        << outcome.error->detail;
  }
}

TEST_F(PatchTest, WhatIsNoSingleZstdFrameIsRefused) {
  // A skippable frame, then the patch: libzstd would pass over it.
  const std::string skippable("\x50\x2a\x4d\x18\x00\x00\x00\x00", 8);
  // A frame of zstd 0.7, which a libzstd built with legacy support would still decode.
  const std::string legacy("\x27\xb5\x2f\xfd\x00\x00\x00\x00", 8);
  struct Case {
    std::string patch;
    Failure failure;
  };
  const Case cases[] = {
      {skippable + patch, Failure::NotAPatch}, {legacy, Failure::NotAPatch},
      {"PK\x03\x04", Failure::NotAPatch},      {patch + "x", Failure::TrailingData},
      {patch + patch, Failure::TrailingData},
  };
  for (const Case& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{1} << 20}) {
      const Outcome outcome = decode(base, c.patch, target.size(), piece);
      ASSERT_TRUE(outcome.error);
      EXPECT_EQ(outcome.error->failure, c.failure) << outcome.error->detail;
    }
  }
}

TEST_F(PatchTest, NothingBeyondTheLimitReachesTheSink) {
  for (const std::size_t piece : {std::size_t{1}, std::size_t{1} << 20}) {
    const Outcome outcome = decode(base, patch, target.size() - 1, piece);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->failure, Failure::TooLong);
    EXPECT_LT(outcome.output.size(), target.size());
    EXPECT_TRUE(target.starts_with(outcome.output));
  }
  EXPECT_EQ(decode(base, data("from-empty.zst"), 0).failure(), Failure::TooLong);
}

TEST_F(PatchTest, AFrameAskingForMoreHistoryThanTheSizesNeedIsRefused) {
  // A frame that names its window (no content size): byte 5 is its window descriptor, 10 + its
  // top five bits the window's log. zstd chose 2^19 for these sizes.
  const std::string named = data("no-content-size.zst");
  ASSERT_EQ(named[4] & 0x20, 0) << "the frame should name its window";
  ASSERT_EQ(named[5], '\x48');
  const auto with_window = [&](int log) {
    std::string frame = named;
    frame[5] = static_cast<char>((log - 10) << 3);
    return frame;
  };
  // base + new is 603,000 bytes: a window of 2^20 covers it; 2^21 is more than any patch between
  // these sizes can use, unless the limit grows.
  ASSERT_EQ(window_log_for(base.size(), target.size()), 20);
  EXPECT_FALSE(decode(base, with_window(20), target.size()).error);
  EXPECT_EQ(decode(base, with_window(21), target.size()).failure(), Failure::WindowTooLarge);
  EXPECT_FALSE(decode(base, with_window(21), (1u << 21) - base.size()).error);
  EXPECT_EQ(decode(base, with_window(31), target.size()).failure(), Failure::WindowTooLarge);

  // A frame that declares a content size of 2^40 bytes as its window.
  std::string huge("\x28\xb5\x2f\xfd\xe0", 5);
  for (int i = 0; i < 8; ++i) huge += static_cast<char>(i == 5 ? 1 : 0);
  EXPECT_EQ(decode(base, huge, target.size()).failure(), Failure::WindowTooLarge);
}

TEST(WindowLog, CoversTheBaseAndTheLimitWithinLibzstdsBounds) {
  EXPECT_EQ(window_log_for(0, 0), 10);
  EXPECT_EQ(window_log_for(600, 400), 10);
  EXPECT_EQ(window_log_for(600, 425), 11);
  EXPECT_EQ(window_log_for(std::uint64_t{1} << 29, std::uint64_t{1} << 29), 30);
  EXPECT_EQ(window_log_for(std::uint64_t{1} << 29, (std::uint64_t{1} << 29) + 1), 31);
  EXPECT_EQ(window_log_for(UINT64_MAX, UINT64_MAX), 31);
}

TEST_F(PatchTest, ASinkThatRefusesStopsTheDecoderForGood) {
  int calls = 0;
  auto decoder = Decoder::start(base, target.size(), [&](std::span<const char>) {
    ++calls;
    return false;
  });
  ASSERT_TRUE(decoder);
  auto fed = decoder->feed(patch);
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error().failure, Failure::SinkRefused);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(decoder->feed(patch).error().failure, Failure::SinkRefused);
  EXPECT_EQ(decoder->finish().error().failure, Failure::SinkRefused);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(decoder->written(), 0u);
}

}  // namespace
}  // namespace keelpost::patch
