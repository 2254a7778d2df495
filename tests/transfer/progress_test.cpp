#include "transfer/progress.hpp"

#include "os/terminal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

// Counts the allocations of this test program, to check that updates and frames reuse memory.
std::atomic<std::size_t> allocations{0};

}  // namespace

// Kept out of line: inlined into its callers, the replacement pair trips GCC's check that
// memory from operator new is not given to free.
[[gnu::noinline]] void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using namespace std::chrono_literals;
using keelpost::progress::Clock;
using keelpost::progress::compose_frame;
using keelpost::progress::Display;
using keelpost::progress::Environment;
using keelpost::progress::FrameState;

using keelpost::progress::transfer_progress_chars;
using keelpost::progress::transfer_template;

std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

std::string compose(const FrameState& state) {
  std::string out;
  compose_frame(state, out);
  return out;
}

FrameState transfer_frame() {
  FrameState state;
  state.template_text = transfer_template;
  state.progress_chars = transfer_progress_chars;
  state.message = "Downloading https://updates.example/sync.cmd";
  state.width = 60;
  return state;
}

TEST(FrameComposition, TransferTemplateRendersEachState) {
  struct Case {
    const char* name;
    std::uint64_t position, total, step;
    bool finished;
    std::chrono::nanoseconds elapsed;
    std::uint64_t ns_per_byte;
    unsigned width;
    std::string line2;
  };
  // Line 2 without its bar is 35 columns in the first case, so a 60-column terminal leaves 25.
  const Case cases[] = {
      {"first frame", 0, 1000, 1, false, 0ns, 0, 60,
       "\u2801 [00:00:00] [" + repeat(" ", 25) + "] 0B/1000B (0B/s, 0s)"},
      {"half way: full cells, the partial cell, empty cells", 512, 1024, 7, false, 1500ms,
       2'000'000, 70,
       "\u2802 [00:00:01] [" + repeat("\u2588", 15) + " " + repeat(" ", 14) +
           "] 512B/1.00KB (500B/s, 1s)"},
      {"finished", 2048, 2048, 40, true, 3s, 1000, 60,
       "  [00:00:03] [" + repeat("\u2588", 14) + "] 2.00KB/2.00KB (976.56KB/s, 0s)"},
      {"zero total: full bar at once", 0, 0, 1, false, 0ns, 0, 40,
       "\u2801 [00:00:00] [" + repeat("\u2588", 8) + "] 0B/0B (0B/s, 0s)"},
      {"narrow terminal: brackets side by side, line whole", 10, 100, 2, false, 1s, 100'000'000, 20,
       "\u2809 [00:00:01] [] 10B/100B (10B/s, 9s)"},
      {"width exactly used up", 0, 1000, 1, false, 0ns, 0, 35,
       "\u2801 [00:00:00] [] 0B/1000B (0B/s, 0s)"},
      {"a day and more", 1, 1000, 29, false, 90061s, 0, 60,
       "\u2801 [1d 01:01:01] [" + repeat(" ", 22) + "] 1B/1000B (0B/s, 0s)"},
  };
  for (const auto& c : cases) {
    FrameState state = transfer_frame();
    state.position = c.position;
    state.total = c.total;
    state.spinner_step = c.step;
    state.finished = c.finished;
    state.elapsed = c.elapsed;
    state.ns_per_byte = c.ns_per_byte;
    state.width = c.width;
    std::string out;
    EXPECT_EQ(compose_frame(state, out), 2u) << c.name;
    EXPECT_EQ(out, std::string(state.message) + "\n" + c.line2 + "\n") << c.name;
  }
}

TEST(FrameComposition, BarFillsTheTerminalWidthExactly) {
  FrameState state = transfer_frame();
  state.total = 3'000'000'000;
  for (unsigned width : {41u, 50u, 79u, 80u, 200u}) {
    for (std::uint64_t position : {0ull, 1ull, 1'499'999'999ull, 2'999'999'999ull}) {
      state.width = width;
      state.position = position;
      const std::string frame = compose(state);
      const std::string line2 = frame.substr(frame.find('\n') + 1);
      EXPECT_EQ(keelpost::progress::visible_width(line2), width)
          << "width " << width << " position " << position << ": " << line2;
    }
  }
}

TEST(FrameComposition, BarCellsFollowTheFractionInSinglePrecision) {
  struct Case {
    std::uint64_t position, total;
    std::string bar;
  };
  // Distinct characters make the full, partial and empty cells visible.
  const Case cases[] = {
      {0, 100, "----------"},
      {1, 100, ">---------"},  // any progress shows the partial cell
      {50, 100, "#####>----"},
      {99, 100, "#########>"},
      {100, 100, "##########"},
      {0, 0, "##########"},
      // 2^40 - 1 over 2^40 is 1 in single precision, so the bar is full before the end.
      {(1ull << 40) - 1, 1ull << 40, "##########"},
  };
  for (const auto& c : cases) {
    FrameState state;
    state.template_text = "[{wide_bar}]";
    state.progress_chars = "#>-";
    state.position = c.position;
    state.total = c.total;
    state.width = 12;
    EXPECT_EQ(compose(state), "[" + c.bar + "]\n") << c.position << "/" << c.total;
  }
}

TEST(FrameComposition, HumanBytes) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  const Case cases[] = {
      {0, "0B"},
      {1023, "1023B"},
      {1024, "1.00KB"},
      {1536, "1.50KB"},
      {10485760, "10.00MB"},
      // Divided while 1024 or more, then rounded: just below 1 MiB reads 1024.00KB.
      {1048575, "1024.00KB"},
      {1ull << 30, "1.00GB"},
      {1ull << 60, "1.00EB"},
      {std::numeric_limits<std::uint64_t>::max(), "16.00EB"},
  };
  for (const auto& c : cases) {
    std::string out;
    keelpost::progress::append_human_bytes(out, c.bytes);
    EXPECT_EQ(out, c.text) << c.bytes;
  }
}

TEST(FrameComposition, ElapsedTime) {
  struct Case {
    std::chrono::nanoseconds elapsed;
    const char* text;
  };
  const Case cases[] = {
      {0ns, "00:00:00"},       {999ms, "00:00:00"},       {65s, "00:01:05"},
      {86399s, "23:59:59"},    {86400s, "1d 00:00:00"},   {90061s, "1d 01:01:01"},
      {93784s, "1d 02:03:04"}, {864000s, "10d 00:00:00"},
  };
  for (const auto& c : cases) {
    FrameState state;
    state.template_text = "{elapsed_precise}";
    state.elapsed = c.elapsed;
    EXPECT_EQ(compose(state), std::string(c.text) + "\n") << c.elapsed.count();
  }
}

TEST(FrameComposition, RemainingTimeAddsThreeQuartersOfASecondAndTakesTheLargestUnit) {
  struct Case {
    std::uint64_t ns_per_byte, remaining;
    const char* text;
  };
  constexpr std::uint64_t second = 1'000'000'000;
  const Case cases[] = {
      {0, 1000, "0s"},  // no rate known yet
      {second, 0, "0s"},
      {250'000'000, 1, "1s"},  // 0.25 s + 0.75 s
      {second, 59, "59s"},
      {second, 60, "1m"},
      {second, 119, "1m"},
      {second, 7200, "2h"},
      {second, 86400, "1d"},
      {second, 13 * 86400, "1w"},
      {second, 365 * 86400, "1y"},
      {second, 3 * 365 * 86400 + 5, "3y"},
      // A product beyond 64 bits still reads as years, not as a wrapped-around small value.
      {std::numeric_limits<std::uint64_t>::max() / 2, 1000, "584y"},
  };
  for (const auto& c : cases) {
    FrameState state;
    state.template_text = "{eta}";
    state.total = 1'000'000'000'000;
    state.position = state.total - c.remaining;
    state.ns_per_byte = c.ns_per_byte;
    EXPECT_EQ(compose(state), std::string(c.text) + "\n")
        << c.ns_per_byte << " ns/B, " << c.remaining << " B left";
    state.finished = true;
    EXPECT_EQ(compose(state), "0s\n");
  }
}

TEST(FrameComposition, SpinnerCyclesThroughTwentyNineFramesAndIsBlankWhenFinished) {
  FrameState state;
  state.template_text = "{spinner:.green}";
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "\u2801"},  {2, "\u2809"},  {3, "\u2819"}, {9, "\u2832"},
      {28, "\u2808"}, {29, "\u2801"}, {31, "\u2809"}};
  for (const auto& [step, frame] : cases) {
    state.spinner_step = step;
    EXPECT_EQ(compose(state), std::string(frame) + "\n") << step;
  }
  state.finished = true;
  EXPECT_EQ(compose(state), " \n");
}

TEST(FrameComposition, ColourWrapsSpinnerAndBarAndLeavesWidthAlone) {
  FrameState state = transfer_frame();
  state.position = 512;
  state.total = 1024;
  state.spinner_step = 1;
  state.colour = true;
  state.width = 46;  // the rest of line 2 takes 38 columns: an 8-cell bar
  const std::string frame = compose(state);
  const std::string line2 = frame.substr(frame.find('\n') + 1);
  EXPECT_EQ(line2,
            "\x1b[32m\u2801\x1b[0m [00:00:00] [\x1b[37m\u2588\u2588\u2588\u2588 \x1b[34m   "
            "\x1b[0m\x1b[0m] 512B/1.00KB (0B/s, 0s)\n");
  EXPECT_EQ(keelpost::progress::visible_width(line2), 46u);
  // The message line is never coloured.
  EXPECT_EQ(frame.substr(0, frame.find('\n')), state.message);

  state.colour = false;
  EXPECT_EQ(compose(state).find('\x1b'), std::string::npos);
}

TEST(FrameComposition, OverlongMessageIsWrittenWholeAndStillCountsAsOneLine) {
  FrameState state = transfer_frame();
  const std::string message = "Downloading " + std::string(300, 'u');
  state.message = message;
  state.total = 10;
  std::string out = "kept";
  EXPECT_EQ(compose_frame(state, out), 2u);
  EXPECT_EQ(out.substr(0, 4 + message.size() + 1), "kept" + message + "\n");
}

TEST(FrameComposition, VisibleWidthCountsTerminalColumns) {
  struct Case {
    std::string_view text;
    std::size_t columns;
  };
  const Case cases[] = {
      {"abc", 3},
      {"\u2588\u2588 ", 3},
      {"\u4E2D\u6587", 4},              // East Asian wide: two columns each
      {"e\u0301", 1},                   // a combining mark takes none
      {"\x1b[1m\x1b[32mok\x1b[0m", 2},  // escape sequences take none
      // Each ill-formed part shows as one replacement character: a cut sequence, a stray
      // continuation byte, a byte that starts nothing.
      {"a\xE2\x96", 2},
      {"\x80\x80", 2},
      {"\xFF"
       "b",
       2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keelpost::progress::visible_width(c.text), c.columns) << c.text;
  }
}

TEST(RateSamples, MeanOfTheLastTenCutToWholeNanoseconds) {
  keelpost::progress::RateSamples samples;
  EXPECT_EQ(samples.ns_per_byte(), 0u);
  samples.add(1.5e-9);
  EXPECT_EQ(samples.ns_per_byte(), 1u);  // cut, not rounded
  samples.add(2.5e-9);
  EXPECT_EQ(samples.ns_per_byte(), 2u);

  keelpost::progress::RateSamples ring;
  ring.add(11.0);  // the oldest, overwritten by the eleventh sample
  for (int i = 0; i < 9; ++i) ring.add(1.0);
  EXPECT_EQ(ring.ns_per_byte(), 2'000'000'000u);
  ring.add(1.0);
  EXPECT_EQ(ring.ns_per_byte(), 1'000'000'000u);
}

// A terminal whose clock, width and colour the test sets, and which keeps every write.
struct FakeTerminal {
  Clock::time_point now{};
  std::optional<unsigned> width = 60u;
  bool colour = false;
  bool is_terminal = true;
  std::vector<std::string> writes;

  Environment environment() {
    Environment env;
    env.now = [this] { return now; };
    env.width = [this] { return width; };
    env.colour = [this] { return colour; };
    env.write = [this](std::string_view bytes) { writes.emplace_back(bytes); };
    env.is_terminal = is_terminal;
    return env;
  }
};

constexpr std::string_view erase_two_lines = "\x1b[2A\r\x1b[2K\x1b[1B\r\x1b[2K\x1b[1A";

class DisplayTest : public ::testing::Test {
 protected:
  std::unique_ptr<Display> start(std::uint64_t total) {
    auto display = std::make_unique<Display>(total, terminal.environment());
    display->set_style(transfer_template, transfer_progress_chars);
    return display;
  }

  FakeTerminal terminal;
};

TEST_F(DisplayTest, FirstFrameIsDrawnWhenTheMessageIsSet) {
  auto display = start(1000);
  EXPECT_TRUE(terminal.writes.empty());  // creation and style draw nothing
  terminal.now += 400ms;
  display->set_message("Downloading u");
  ASSERT_EQ(terminal.writes.size(), 1u);
  EXPECT_EQ(terminal.writes[0],
            "Downloading u\n\u2801 [00:00:00] [" + repeat(" ", 25) + "] 0B/1000B (0B/s, 0s)\n");
}

TEST_F(DisplayTest, FramesWithin66MillisecondsOfTheLastDrawnAreDropped) {
  auto display = start(1000);
  display->set_message("m");
  terminal.now += 66ms;
  display->set_position(10);  // not more than 66 ms: dropped
  EXPECT_EQ(terminal.writes.size(), 1u);
  terminal.now += 1ms;
  display->set_position(20);  // 67 ms after the first frame
  EXPECT_EQ(terminal.writes.size(), 2u);
  for (int i = 0; i < 60; ++i) {
    terminal.now += 1ms;
    display->set_position(21 + i);
  }
  // 60 ms of positions: all dropped, and none is drawn later on its own.
  EXPECT_EQ(terminal.writes.size(), 2u);
  terminal.now += 7ms;
  display->set_position(100);
  ASSERT_EQ(terminal.writes.size(), 3u);
  // A drawn frame shows the latest state, with the spinner moved on by every call: step 64.
  EXPECT_NE(terminal.writes[2].find("\u2802 [00:00:00]"), std::string::npos) << terminal.writes[2];
  EXPECT_NE(terminal.writes[2].find("] 100B/1000B"), std::string::npos) << terminal.writes[2];
}

TEST_F(DisplayTest, RedrawBlanksThePreviousTwoLinesAndStartsOnTheFirst) {
  auto display = start(1000);
  display->set_message("m");
  terminal.now += 100ms;
  display->set_position(500);
  ASSERT_EQ(terminal.writes.size(), 2u);
  const std::string& redraw = terminal.writes[1];
  ASSERT_EQ(redraw.substr(0, erase_two_lines.size()), erase_two_lines);
  EXPECT_EQ(redraw.substr(erase_two_lines.size(), 2), "m\n");
}

TEST_F(DisplayTest, FinishDrawsAtOnceAndTheFrameStays) {
  auto display = start(4096);
  display->set_message("Downloading u");
  terminal.now += 1ms;
  display->finish("Downloaded u to f");
  ASSERT_EQ(terminal.writes.size(), 2u);
  EXPECT_EQ(terminal.writes[1], std::string(erase_two_lines) + "Downloaded u to f\n  [00:00:00] [" +
                                    repeat("\u2588", 16) + "] 4.00KB/4.00KB (3.91MB/s, 0s)\n");
  terminal.now += 1s;
  display->set_position(5);
  display->set_message("again");
  display.reset();  // releasing a finished display draws nothing
  EXPECT_EQ(terminal.writes.size(), 2u);
}

TEST_F(DisplayTest, ReleaseWhileInProgressErasesAtOnce) {
  auto display = start(1000);
  display->set_message("m");
  terminal.now += 10ms;
  display->set_position(1);  // dropped
  display.reset();
  ASSERT_EQ(terminal.writes.size(), 2u);
  EXPECT_EQ(terminal.writes[1], erase_two_lines);
}

TEST_F(DisplayTest, ReleaseOrFinishWithoutEarlierFrameWritesNoCursorWork) {
  start(10).reset();
  EXPECT_TRUE(terminal.writes.empty());
  auto display = start(10);
  display->finish("done");
  ASSERT_EQ(terminal.writes.size(), 1u);
  EXPECT_EQ(terminal.writes[0].substr(0, 5), "done\n");
}

TEST_F(DisplayTest, RateAndRemainingTimeComeFromTheSamples) {
  auto display = start(1000);
  display->set_message("m");
  terminal.now += 1s;
  display->set_position(100);  // 0.01 s per byte
  ASSERT_EQ(terminal.writes.size(), 2u);
  EXPECT_NE(terminal.writes[1].find("100B/1000B (100B/s, 9s)"), std::string::npos)
      << terminal.writes[1];
  terminal.now += 1s;
  display->set_position(100);  // unchanged: no sample; the time per byte stays 0.01 s
  EXPECT_NE(terminal.writes[2].find("(100B/s, 9s)"), std::string::npos) << terminal.writes[2];
  display->set_position(400);  // 2 s / 400 B = 0.005 s; mean 0.0075 s per byte
  terminal.now += 100ms;
  display->set_position(400);
  EXPECT_NE(terminal.writes[3].find("400B/1000B (133B/s, 5s)"), std::string::npos)
      << terminal.writes[3];
}

TEST_F(DisplayTest, WidthIsReadForEveryFrame) {
  auto display = start(1000);
  display->set_message("m");
  terminal.width = 45;
  terminal.now += 100ms;
  display->set_position(1);
  terminal.width = std::nullopt;  // unreadable: 79 columns
  terminal.now += 100ms;
  display->set_position(2);
  ASSERT_EQ(terminal.writes.size(), 3u);
  const auto line2_width = [](const std::string& write) {
    const std::string body = write.substr(write.find("m\n") + 2);
    return keelpost::progress::visible_width(body);
  };
  EXPECT_EQ(line2_width(terminal.writes[0]), 60u);
  EXPECT_EQ(line2_width(terminal.writes[1]), 45u);
  EXPECT_EQ(line2_width(terminal.writes[2]), 79u);
}

TEST_F(DisplayTest, ColourFollowsTheEnvironment) {
  terminal.colour = true;
  auto display = start(1000);
  display->set_message("m");
  ASSERT_EQ(terminal.writes.size(), 1u);
  EXPECT_NE(terminal.writes[0].find("\x1b[32m\u2801\x1b[0m"), std::string::npos);
  EXPECT_NE(terminal.writes[0].find("\x1b[37m\x1b[34m"), std::string::npos);
}

TEST_F(DisplayTest, ConsoleWithoutControlSequencesBlanksThroughItsOwnCalls) {
  std::vector<std::string> events;
  Environment env = terminal.environment();
  env.write = [&events](std::string_view bytes) { events.emplace_back(bytes); };
  env.blank_lines_above = [&events](std::size_t lines) {
    events.push_back("blank " + std::to_string(lines));
  };
  auto display = std::make_unique<Display>(1000, std::move(env));
  display->set_style(transfer_template, transfer_progress_chars);
  display->set_message("m");
  terminal.now += 100ms;
  display->set_position(500);
  display.reset();  // released in progress: blanked, and no text follows
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1], "blank 2");
  EXPECT_EQ(events[3], "blank 2");
  for (const std::size_t frame : {0u, 2u}) {
    EXPECT_EQ(events[frame].substr(0, 2), "m\n");
    EXPECT_EQ(events[frame].find('\x1b'), std::string::npos) << events[frame];
  }
}

TEST(BlankLinesAbove, ControlSequencesForAnyNumberOfLines) {
  const std::pair<std::size_t, std::string_view> cases[] = {
      {0, ""},
      {1, "\x1b[1A\r\x1b[2K"},
      {2, erase_two_lines},
      {3, "\x1b[3A\r\x1b[2K\x1b[1B\r\x1b[2K\x1b[1B\r\x1b[2K\x1b[2A"},
  };
  for (const auto& [lines, expected] : cases) {
    std::string out = "x";
    keelpost::terminal::append_blank_lines_above(out, lines);
    EXPECT_EQ(out, std::string("x").append(expected)) << lines;
  }
}

TEST_F(DisplayTest, NothingIsWrittenWhenNotATerminal) {
  terminal.is_terminal = false;
  auto display = start(1000);
  display->set_message("m");
  for (int i = 1; i <= 5; ++i) {
    terminal.now += 1s;
    display->set_position(i * 100);
  }
  display.reset();  // released in progress: no erasing either
  display = start(1000);
  display->set_message("m");
  display->finish("done");
  display.reset();
  EXPECT_TRUE(terminal.writes.empty());
}

TEST(DisplayCost, UpdatesAndFramesDoNotAllocateOnceWarm) {
  Clock::time_point now{};
  std::size_t written = 0;
  Environment env;
  env.now = [&now] { return now; };
  env.width = [] { return std::optional<unsigned>(120); };
  env.colour = [] { return true; };
  env.write = [&written](std::string_view bytes) { written += bytes.size(); };
  env.is_terminal = true;
  Display display(std::uint64_t{1} << 40, env);
  display.set_style(transfer_template, transfer_progress_chars);
  display.set_message("Downloading https://updates.example/quorlan-2.4-latest.jar");
  now += 100ms;
  display.set_position(1);  // the first redraw may still grow the buffer

  std::string closing =
      "Downloaded https://updates.example/quorlan-2.4-latest.jar to quorlan.jar.new";
  const std::size_t before = allocations.load();
  const std::size_t written_before = written;
  for (std::uint64_t i = 2; i < 200'000; ++i) {
    now += 10us;  // 2 s in all: about 30 frames drawn among the updates
    display.set_position(i * 65536);
  }
  display.finish(std::move(closing));
  EXPECT_GT(written, written_before);
  EXPECT_EQ(allocations.load() - before, 0u);
}

TEST(DisplayConcurrency, FramesAreNeverInterleaved) {
  std::atomic<std::int64_t> clock_ms{0};
  std::atomic<int> writers{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> frames{0};
  Environment env;
  env.now = [&] { return Clock::time_point(std::chrono::milliseconds(clock_ms.fetch_add(10))); };
  env.width = [] { return std::optional<unsigned>(80); };
  env.colour = [] { return true; };
  env.write = [&](std::string_view) {
    if (writers.fetch_add(1) != 0) overlapped = true;
    std::this_thread::yield();
    writers.fetch_sub(1);
    ++frames;
  };
  env.is_terminal = true;
  {
    Display display(1'000'000, env);
    display.set_style(transfer_template, transfer_progress_chars);
    display.set_message("m");
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&display, t] {
        for (int i = 0; i < 2000; ++i)
          display.set_position(static_cast<std::uint64_t>(t * 2000 + i));
      });
    }
    for (auto& thread : threads) thread.join();
  }
  EXPECT_FALSE(overlapped);
  EXPECT_GT(frames.load(), 100);
}

}  // namespace
