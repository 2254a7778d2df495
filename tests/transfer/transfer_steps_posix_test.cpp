// The transfer's pieces: where the body goes, and the copy into it, with a scripted body.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "limits.hpp"
#include "scratch_directory.hpp"
#include "transfer/transfer_steps.hpp"

namespace keelpost::transfer_steps {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

const std::string kAnswer = "0123456789abcdefghij";

// A body that yields its chunks, then its end (or an error).
struct ScriptedBody {
  std::vector<std::string> chunks;
  bool breaks = false;
  std::size_t next_chunk = 0;

  http::Body::Item next() {
    if (next_chunk < chunks.size()) {
      const std::string& chunk = chunks[next_chunk++];
      return {http::Body::Kind::Data, std::span(chunk.data(), chunk.size()), std::nullopt};
    }
    if (breaks) {
      http::Error cut;
      cut.kind = http::ErrorKind::Cut;
      return {http::Body::Kind::Error, {}, cut};
    }
    return {http::Body::Kind::End, {}, std::nullopt};
  }
};

// The answer in uneven pieces, so that a comparison runs across chunk boundaries.
ScriptedBody answer_in_pieces() {
  return {{kAnswer.substr(0, 3), kAnswer.substr(3, 1), kAnswer.substr(4, 9), kAnswer.substr(13)}};
}

// What the copy reported along the way.
struct Seen {
  std::vector<std::uint64_t> positions;
  std::string observed;
};

// A volume with room to spare.
// A volume so large that what stays free on it is the ceiling, 256 MiB.
constexpr std::uint64_t kLargeVolume = std::uint64_t{1} << 40;
constexpr std::uint64_t kKept = limits::kKeptFreeCeiling;

Room room_of(std::function<std::uint64_t()> available, std::uint64_t size = kLargeVolume) {
  return Room([available, size]() -> files::Result<disk_space::Volume> {
    return disk_space::Volume{available(), size};
  });
}

Room plenty_of_room() {
  return room_of([] { return std::uint64_t{1} << 39; });
}

// The failure of a step that returns nothing else, if any.
std::optional<TransferFailure> refusal(Expected<void, TransferFailure> done) {
  if (done) return std::nullopt;
  return std::move(done).error();
}

template <typename Body, typename File>
std::optional<TransferFailure> copy(Body& body, File& sink, File* compared, std::uint64_t existing,
                                    Seen& seen, Room room = plenty_of_room()) {
  return refusal(copy_body(
      body, sink, compared, existing, kAnswer.size(), room,
      [&seen](std::uint64_t position) { seen.positions.push_back(position); },
      [&seen](std::span<const char> bytes) { seen.observed.append(bytes.begin(), bytes.end()); }));
}

class TransferTest : public testing::ScratchDirectory {
 protected:
  Destination destination(Destination::Mode mode) const {
    return mode == Destination::Mode::Staged ? Destination::staged(at("target"), at("staging"))
                                             : Destination::in_place(at("target"));
  }
};

TEST_F(TransferTest, EachPresentTargetMeetsTheAnswerAsItShould) {
  struct Case {
    const char* present;  // what the target holds before; nothing: absent
    bool completes;       // false: "Error while writing to file", the target as it was
  };
  const std::string mismatch = "0123X";
  const std::string longer = kAnswer + "!";
  const Case cases[] = {
      {nullptr, true},           {kAnswer.c_str(), true}, {"0123", true},
      {mismatch.c_str(), false}, {longer.c_str(), false}, {"", true},
  };
  for (const auto mode : {Destination::Mode::Staged, Destination::Mode::InPlace}) {
    for (const Case& c : cases) {
      const bool staged = mode == Destination::Mode::Staged;
      SCOPED_TRACE(std::string(staged ? "staged, " : "in place, ") +
                   (c.present ? "present: '" + std::string(c.present) + "'" : "absent"));
      fs::remove_all(dir_);
      fs::create_directories(dir_);
      if (c.present) write("target", c.present);

      auto opening = open_destination(destination(mode), c.present != nullptr);
      ASSERT_TRUE(opening.has_value());
      Opened& opened = (*opening);
      const std::uint64_t existing = opened.existing.value_or(0);
      files::File* compared = nullptr;
      if (opened.existing) compared = opened.compared.is_open() ? &opened.compared : &opened.sink;
      ScriptedBody body = answer_in_pieces();
      Seen seen;
      const auto failure = copy(body, opened.sink, compared, existing, seen);
      opened.sink.close();

      if (!c.completes) {
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->text, "Error while writing to file");
        EXPECT_FALSE(failure->ends_run);
        EXPECT_EQ(content("target"), c.present);
        continue;
      }
      ASSERT_FALSE(failure) << failure->text;
      EXPECT_EQ(content(staged ? "staging" : "target"), kAnswer);
      if (staged) {
        // The present target is only compared, never written.
        EXPECT_EQ(content("target"),
                  c.present ? std::optional<std::string>(c.present) : std::nullopt);
      }
      EXPECT_EQ(seen.observed, kAnswer);
      // The display moves only with new bytes, up to the whole answer and never beyond.
      if (existing == kAnswer.size()) {
        EXPECT_TRUE(seen.positions.empty());
      } else {
        ASSERT_FALSE(seen.positions.empty());
        EXPECT_EQ(seen.positions.back(), kAnswer.size());
        EXPECT_GT(seen.positions.front(), existing);
      }
    }
  }
}

TEST_F(TransferTest, ALeftoverStagingFileIsReplacedButNotWhatCannotBeRemoved) {
  write("staging", "left by a killed run");
  auto opening = open_destination(destination(Destination::Mode::Staged), false);
  ASSERT_TRUE(opening.has_value());
  (*opening).sink.close();
  EXPECT_EQ(content("staging"), "");

  // A directory under the staging name cannot be removed: the creation fails, nothing ends.
  fs::remove(at("staging"));
  fs::create_directories(at("staging") + "/inside");
  const auto refused = open_destination(destination(Destination::Mode::Staged), false);
  ASSERT_TRUE(!refused);
  const TransferFailure& failure = refused.error();
  EXPECT_EQ(failure.text, "Failed to create file '" + at("target") + "'");
  EXPECT_FALSE(failure.ends_run);
  EXPECT_TRUE(fs::exists(at("staging") + "/inside"));
}

TEST_F(TransferTest, APresentTargetThatCannotBeUsedEndsTheRun) {
  write("outside", "precious");
  fs::create_symlink(at("outside"), at("target"));
  for (const auto mode : {Destination::Mode::Staged, Destination::Mode::InPlace}) {
    const auto refused = open_destination(destination(mode), true);
    ASSERT_TRUE(!refused);
    const TransferFailure& failure = refused.error();
    EXPECT_EQ(failure.diagnostic(),
              "cannot open '" + at("target") + "' for appending: it is a symbolic link");
    EXPECT_TRUE(failure.ends_run);
  }
  EXPECT_EQ(content("outside"), "precious");
  EXPECT_FALSE(fs::exists(at("staging")));
}

// A file whose writes or flush fail, as on a full disk.
struct FailingFile {
  bool write_fails = false;
  bool sync_fails = false;
  std::string written;

  std::optional<std::size_t> read_at(std::uint64_t offset, std::span<char> buffer) {
    if (offset > written.size()) return std::nullopt;
    const std::size_t n = std::min(buffer.size(), written.size() - offset);
    std::copy_n(written.data() + offset, n, buffer.data());
    return n;
  }
  bool write_all(std::span<const char> bytes) {
    if (write_fails) return false;
    written.append(bytes.begin(), bytes.end());
    return true;
  }
  bool sync() { return !sync_fails; }
};

TEST_F(TransferTest, FailuresOfTheFileAndTheBodyAreReportedNeverEndTheRun) {
  struct Case {
    const char* what;
    FailingFile file;
    bool body_breaks;
    const char* text;
  };
  const Case cases[] = {
      {"a write fails", {true, false, {}}, false, "Error while writing to file"},
      {"the flush fails", {false, true, {}}, false, "Error while writing to file"},
      {"the body breaks", {false, false, {}}, true, "Error while downloading file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FailingFile file = c.file;
    ScriptedBody body = answer_in_pieces();
    body.breaks = c.body_breaks;
    Seen seen;
    const auto failure = copy(body, file, static_cast<FailingFile*>(nullptr), 0, seen);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->text, c.text);
    EXPECT_FALSE(failure->ends_run);
  }
}

TEST(TransferRoomTest, WhatStaysFreeIsAShareOfTheVolumeWithinAFloorAndACeiling) {
  const std::uint64_t mib = std::uint64_t{1} << 20;
  const struct {
    std::uint64_t size;
    std::uint64_t kept;
  } cases[] = {
      {0, 16 * mib},                  // no size to speak of: the floor
      {64 * mib, 16 * mib},           // 5% is 3.2 MiB: the floor
      {320 * mib, 16 * mib},          // 5% is exactly the floor
      {1024 * mib, 51 * mib},         // 5% is 51.2 MiB, named in whole MiB
      {5120 * mib, 256 * mib},        // 5% is exactly the ceiling
      {kLargeVolume, 256 * mib},      // far beyond: the ceiling
      {~std::uint64_t{0}, 256 * mib}  // no overflow at the largest size
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(kept_free(c.size), c.kept);
  }
  // A small package on a small volume fits; a length beyond the volume never does.
  Room small = room_of([] { return 60 * (std::uint64_t{1} << 20); }, 64 * mib);
  EXPECT_FALSE(refusal(small.fit(mib, "quorlan.jar.new")));
  const auto beyond = refusal(small.fit(65 * mib, "quorlan.jar.new"));
  ASSERT_TRUE(beyond);
  EXPECT_EQ(beyond->diagnostic(),
            "Not enough disk space for file 'quorlan.jar.new': the answer "
            "declares 68157440 bytes, and its volume has 62914560 bytes "
            "free, where 16 MiB must stay free");
}

TEST(TransferRoomTest, ADeclaredLengthMustFitWithTheKeptFreeSpaceToSpare) {
  struct Case {
    const char* what;
    std::uint64_t free;  // on the volume
    bool fits;
  };
  const std::uint64_t length = 1000;
  const Case cases[] = {
      {"plenty", std::uint64_t{1} << 40, true},
      {"exactly enough", kKept + length, true},
      {"a byte short", kKept + length - 1, false},
      {"less than what stays free", kKept / 2, false},
      {"nothing", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Room room = room_of([&c] { return c.free; });
    const auto failure = refusal(room.fit(length, "quorlan.jar.new"));
    if (c.fits) {
      EXPECT_FALSE(failure);
      continue;
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->diagnostic(),
              "Not enough disk space for file 'quorlan.jar.new': the answer "
              "declares 1000 bytes, and its volume has " +
                  std::to_string(c.free) + " bytes free, where 256 MiB must stay free");
    EXPECT_FALSE(failure->ends_run);
  }
  // An empty answer adds nothing, even to a volume that is already below what stays free.
  Room low = room_of([] { return kKept / 2; });
  EXPECT_FALSE(refusal(low.fit(0, "quorlan.jar.new")));
  // The largest length, on a volume that cannot be asked: the writes find out.
  Room unknown([]() -> files::Result<disk_space::Volume> { return files::failure("no"); });
  EXPECT_FALSE(refusal(unknown.fit(std::uint64_t{1} << 63, "quorlan.jar.new")));
}

TEST(TransferRoomTest, WritesStopWhereTheVolumeWouldRunBelowWhatStaysFree) {
  struct Case {
    const char* what;
    std::uint64_t room;   // bytes free beyond what stays free before the body
    std::size_t written;  // what the sink holds after the copy
  };
  const Case cases[] = {
      {"room for all of it", kAnswer.size(), kAnswer.size()},
      {"room for its first two chunks", 4, 4},
      {"room for part of a chunk", 10, 4},  // chunks of 3, 1, 9, 7 bytes: the third is refused
      {"no room", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FailingFile sink;
    // The volume as the sink fills it.
    Room room = room_of([&] { return kKept + c.room - sink.written.size(); });
    ASSERT_FALSE(refusal(room.fit(std::min<std::uint64_t>(c.room, kAnswer.size()), "target")));
    ScriptedBody body = answer_in_pieces();
    Seen seen;
    const auto failure = copy(body, sink, static_cast<FailingFile*>(nullptr), 0, seen, room);
    EXPECT_EQ(sink.written, kAnswer.substr(0, c.written));
    if (c.written == kAnswer.size()) {
      EXPECT_FALSE(failure);
      continue;
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->diagnostic(), "Error while writing to file: its volume has " +
                                         std::to_string(kKept + c.room - c.written) +
                                         " bytes free, where 256 MiB must stay free");
    EXPECT_FALSE(failure->ends_run);
  }
}

TEST(TransferRoomTest, TheVolumeIsAskedRarelyWhileThereIsRoomAndACutIsFinal) {
  int queries = 0;
  bool answers = true;
  Room room([&]() -> files::Result<disk_space::Volume> {
    ++queries;
    if (!answers) return files::failure("Input/output error");
    return disk_space::Volume{kKept + (std::uint64_t{1} << 30), kLargeVolume};
  });
  ASSERT_FALSE(refusal(room.fit(1u << 20, "target")));
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(room.take(16384));
  EXPECT_EQ(queries, 1);
  // Half the room it had is used up: it asks again, and when that fails, nothing more goes in.
  answers = false;
  EXPECT_FALSE(room.take(std::uint64_t{1} << 29));
  EXPECT_EQ(room.cause(), "cannot tell how much room is left on its volume: Input/output error");
  EXPECT_TRUE(room.cut());
  answers = true;
  EXPECT_FALSE(room.take(1));
}

}  // namespace
}  // namespace keelpost::transfer_steps
