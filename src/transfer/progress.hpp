// The two-line progress display of one transfer, drawn on standard error when it is a terminal.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace keelpost::progress {

using Clock = std::chrono::steady_clock;

// Frames are drawn at most this often, apart from the first and the final ones.
inline constexpr auto refresh_interval = std::chrono::milliseconds(66);

// Width assumed when the terminal's cannot be read.
inline constexpr unsigned fallback_width = 79;

// The style every transfer gives its display: its message, then a spinner, the elapsed time, the
// bar and the counts on the line below.
inline constexpr std::string_view transfer_template =
    "{msg}\n{spinner:.green} [{elapsed_precise}] [{wide_bar:.white/blue}] "
    "{bytes}/{total_bytes} ({bytes_per_sec}, {eta})";
// The bar's characters: U+2588 FULL BLOCK for the done part, two spaces for the rest.
inline constexpr std::string_view transfer_progress_chars = "\xE2\x96\x88  ";

// What the display needs from its surroundings. The default is standard error's terminal;
// tests put in their own clock, width, colour choice and sink.
struct Environment {
  std::function<Clock::time_point()> now;
  // Columns of the terminal the frames go to; asked once per drawn frame.
  std::function<std::optional<unsigned>()> width;
  // Whether colour may be written; asked once per drawn frame.
  std::function<bool()> colour;
  // Receives each drawn frame, cursor work included, in one piece.
  std::function<void(std::string_view)> write;
  // Nothing at all is written when the frames would not go to a terminal.
  bool is_terminal = false;
  // Set where the terminal takes no control sequences (a console without ANSI processing):
  // blanks that many lines above the cursor and leaves it at the first of them, before the
  // frame's text is written. Unset, the cursor work travels as control sequences in the frame.
  std::function<void(std::size_t lines)> blank_lines_above;
};

// Standard error's terminal, colour as decided for standard output.
Environment system_environment();

// Everything one frame shows, for compose_frame.
struct FrameState {
  std::string_view template_text;
  std::string_view progress_chars;
  std::string_view message;
  std::uint64_t position = 0;
  std::uint64_t total = 0;
  std::uint64_t spinner_step = 0;
  bool finished = false;
  std::chrono::nanoseconds elapsed{0};
  // Mean time per byte, in whole nanoseconds; 0 when unknown.
  std::uint64_t ns_per_byte = 0;
  unsigned width = fallback_width;
  bool colour = false;
};

// Appends the frame's lines, each followed by '\n', to out and returns how many it appended.
// Reuses out's capacity: a caller that keeps its buffer pays no allocation once it is warm.
std::size_t compose_frame(const FrameState& state, std::string& out);

// The renderings of single fields, appended to out.
void append_human_bytes(std::string& out, std::uint64_t bytes);       // 1536 -> "1.50KB"
void append_elapsed(std::string& out, std::uint64_t seconds);         // 93784 -> "1d 02:03:04"
void append_short_duration(std::string& out, std::uint64_t seconds);  // 119 -> "1m"

// Display columns of text, escape sequences not counted.
std::size_t visible_width(std::string_view text);

// The last ten rate samples (seconds per byte).
class RateSamples {
 public:
  void add(double seconds_per_byte);
  // The mean of the samples cut to whole nanoseconds; 0 while there are none.
  std::uint64_t ns_per_byte() const;

 private:
  std::array<double, 10> samples_{};
  std::size_t count_ = 0;
  std::size_t next_ = 0;
};

class Display {
 public:
  // Records the start instant; draws nothing.
  explicit Display(std::uint64_t length);
  Display(std::uint64_t length, Environment environment);
  // Releases the display: one released while in progress erases itself; a finished one stays.
  ~Display();
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

  // Replaces the template and the progress characters; draws nothing.
  void set_style(std::string_view template_text, std::string_view progress_chars);
  void set_message(std::string message);
  void set_position(std::uint64_t position);
  // Sets the closing message and the full position, and draws the final frame at once.
  void finish(std::string message);

 private:
  enum class State { InProgress, Finished, Released };

  void record_position(std::uint64_t position, Clock::time_point now);
  void draw(Clock::time_point now, bool final_frame);

  std::mutex mutex_;
  Environment env_;
  const std::uint64_t total_;
  Clock::time_point start_{};
  std::uint64_t position_ = 0;
  std::uint64_t spinner_step_ = 0;
  State state_ = State::InProgress;
  std::string template_;
  std::string progress_chars_;
  std::string message_;
  RateSamples samples_;
  bool drawn_ = false;
  std::size_t drawn_lines_ = 0;
  Clock::time_point drawn_at_{};
  std::string frame_;  // kept between frames so that drawing does not allocate
};

}  // namespace keelpost::progress
