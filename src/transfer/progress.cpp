#include "transfer/progress.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "os/terminal.hpp"
#include "text/utf8.hpp"

namespace keelpost::progress {
namespace {

constexpr std::array<std::string_view, 29> spinner_frames = {
    "\u2801", "\u2801", "\u2809", "\u2819", "\u281A", "\u2812", "\u2802", "\u2802",
    "\u2812", "\u2832", "\u2834", "\u2824", "\u2804", "\u2804", "\u2824", "\u2820",
    "\u2820", "\u2824", "\u2826", "\u2816", "\u2812", "\u2810", "\u2810", "\u2812",
    "\u2813", "\u280B", "\u2809", "\u2808", "\u2808"};
constexpr std::string_view finished_spinner = " ";
constexpr std::string_view default_progress_chars = "\u2588  ";

constexpr std::string_view reset = "\x1b[0m";

constexpr std::uint64_t ns_per_second = 1'000'000'000;
// Added to every remaining-time estimate so that the last second does not read "0s" too early.
constexpr std::uint64_t eta_margin_ns = 750'000'000;

// The SGR sequence of the first colour name among dot-separated words (".green",
// ".white"); empty when there is none.
std::string_view colour_sequence(std::string_view words) {
  static constexpr std::pair<std::string_view, std::string_view> colours[] = {
      {"black", "\x1b[30m"}, {"red", "\x1b[31m"},     {"green", "\x1b[32m"}, {"yellow", "\x1b[33m"},
      {"blue", "\x1b[34m"},  {"magenta", "\x1b[35m"}, {"cyan", "\x1b[36m"},  {"white", "\x1b[37m"}};
  while (!words.empty()) {
    const std::size_t dot = words.find('.');
    const std::string_view word = words.substr(0, dot);
    for (const auto& [name, sequence] : colours) {
      if (word == name) return sequence;
    }
    if (dot == std::string_view::npos) break;
    words.remove_prefix(dot + 1);
  }
  return {};
}

// Columns taken by one code point on a terminal: none for controls and combining marks, two
// for the East Asian wide blocks, one otherwise.
std::size_t code_point_width(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return 0;
  if ((c >= 0x300 && c <= 0x36F) || (c >= 0x200B && c <= 0x200F) || (c >= 0xFE00 && c <= 0xFE0F))
    return 0;
  if ((c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF && c != 0x303F) ||
      (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
      (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
      (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
      (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD))
    return 2;
  return 1;
}

template <typename Integer>
void append_integer(std::string& out, Integer value, int min_digits = 1) {
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  const auto digits = static_cast<int>(end - buffer);
  if (digits < min_digits) out.append(static_cast<std::size_t>(min_digits - digits), '0');
  out.append(buffer, end);
}

void append_repeated(std::string& out, std::string_view piece, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out += piece;
}

struct BarChars {
  std::string_view full, partial, empty;
};

// The first code point is a full cell, the second the partial cell, the last an empty cell.
BarChars split_progress_chars(std::string_view chars) {
  std::array<std::string_view, 3> found{};
  std::size_t count = 0;
  std::string_view last;
  for (std::size_t i = 0; i < chars.size();) {
    const std::size_t length = utf8::decode_one(chars.substr(i)).length;
    last = chars.substr(i, length);
    if (count < 2) found[count] = last;
    ++count;
    i += length;
  }
  if (count < 2) return split_progress_chars(default_progress_chars);
  if (count == 2) return {found[0], last, last};
  return {found[0], found[1], last};
}

float bar_fraction(std::uint64_t position, std::uint64_t total) {
  if (total == 0) return 1.0f;
  if (position == 0) return 0.0f;
  return std::clamp(static_cast<float>(position) / static_cast<float>(total), 0.0f, 1.0f);
}

void append_bar(std::string& out, const FrameState& state, std::size_t width,
                std::string_view bar_colour, std::string_view empty_colour) {
  const BarChars chars = split_progress_chars(state.progress_chars);
  const float f = bar_fraction(state.position, state.total);
  const auto full = std::min(width, static_cast<std::size_t>(static_cast<float>(width) * f));
  const bool partial = f > 0.0f && full < width;
  const std::size_t empty = width - full - (partial ? 1 : 0);

  if (!bar_colour.empty()) out += bar_colour;
  append_repeated(out, chars.full, full);
  if (partial) out += chars.partial;
  // The empty part carries its own colour inside the bar's.
  if (!empty_colour.empty()) out += empty_colour;
  append_repeated(out, chars.empty, empty);
  if (!empty_colour.empty()) out += reset;
  if (!bar_colour.empty()) out += reset;
}

std::uint64_t remaining_seconds(const FrameState& state) {
  if (state.finished) return 0;
  const std::uint64_t remaining = state.total > state.position ? state.total - state.position : 0;
  const std::uint64_t ns = state.ns_per_byte;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  if (ns != 0 && remaining > (max - eta_margin_ns) / ns) return max / ns_per_second;
  return (ns * remaining + eta_margin_ns) / ns_per_second;
}

enum class Field { Message, Spinner, Elapsed, Bar, Bytes, TotalBytes, Rate, Eta, Unknown };

Field field_of(std::string_view key) {
  if (key == "msg") return Field::Message;
  if (key == "spinner") return Field::Spinner;
  if (key == "elapsed_precise") return Field::Elapsed;
  if (key == "wide_bar") return Field::Bar;
  if (key == "bytes") return Field::Bytes;
  if (key == "total_bytes") return Field::TotalBytes;
  if (key == "bytes_per_sec") return Field::Rate;
  if (key == "eta") return Field::Eta;
  return Field::Unknown;
}

void append_field(std::string& out, const FrameState& state, Field field) {
  switch (field) {
    case Field::Message:
      out += state.message;
      break;
    case Field::Spinner:
      out += state.finished ? finished_spinner
                            : spinner_frames[state.spinner_step % spinner_frames.size()];
      break;
    case Field::Elapsed:
      append_elapsed(out,
                     static_cast<std::uint64_t>(
                         std::chrono::duration_cast<std::chrono::seconds>(state.elapsed).count()));
      break;
    case Field::Bytes:
      append_human_bytes(out, state.position);
      break;
    case Field::TotalBytes:
      append_human_bytes(out, state.total);
      break;
    case Field::Rate:
      append_human_bytes(out, state.ns_per_byte == 0 ? 0 : ns_per_second / state.ns_per_byte);
      out += "/s";
      break;
    case Field::Eta:
      append_short_duration(out, remaining_seconds(state));
      break;
    case Field::Bar:
    case Field::Unknown:
      break;
  }
}

// One line of the template with its fields filled in. The bar takes what the terminal's width
// leaves of the line, so it is measured and put in place last.
void compose_line(const FrameState& state, std::string_view line, std::string& out) {
  const std::size_t line_start = out.size();
  std::size_t bar_at = std::string::npos;
  std::string_view bar_colour, empty_colour;

  std::size_t i = 0;
  while (i < line.size()) {
    const std::size_t open = line.find('{', i);
    const std::size_t close = open == std::string_view::npos ? open : line.find('}', open);
    if (close == std::string_view::npos) {
      out += line.substr(i);
      break;
    }
    out += line.substr(i, open - i);
    i = close + 1;

    const std::string_view placeholder = line.substr(open + 1, close - open - 1);
    const std::size_t colon = placeholder.find(':');
    const Field field = field_of(placeholder.substr(0, colon));
    if (field == Field::Unknown) {
      out += line.substr(open, close - open + 1);
      continue;
    }
    // Only the colours of a field's style are honoured: ".fg" or ".fg/other", where "other"
    // colours the empty part of a bar.
    const std::string_view style =
        colon == std::string_view::npos ? "" : placeholder.substr(colon + 1);
    const std::size_t slash = style.find('/');
    const std::string_view colour =
        state.colour ? colour_sequence(style.substr(0, slash)) : std::string_view{};
    if (field == Field::Bar) {
      if (bar_at != std::string::npos) continue;  // one bar per line takes the room
      bar_at = out.size();
      bar_colour = colour;
      if (state.colour && slash != std::string_view::npos)
        empty_colour = colour_sequence(style.substr(slash + 1));
      continue;
    }
    if (!colour.empty()) out += colour;
    append_field(out, state, field);
    if (!colour.empty()) out += reset;
  }

  if (bar_at == std::string::npos) return;
  const std::size_t used = visible_width(std::string_view(out).substr(line_start));
  const std::size_t width = state.width > used ? state.width - used : 0;
  const std::size_t bar_start = out.size();
  append_bar(out, state, width, bar_colour, empty_colour);
  std::rotate(out.begin() + static_cast<std::ptrdiff_t>(bar_at),
              out.begin() + static_cast<std::ptrdiff_t>(bar_start), out.end());
}

}  // namespace

void append_human_bytes(std::string& out, std::uint64_t bytes) {
  if (bytes < 1024) {
    append_integer(out, bytes);
    out += 'B';
    return;
  }
  static constexpr char prefixes[] = "KMGTPEZY";
  double value = static_cast<double>(bytes);
  std::size_t divisions = 0;
  while (value >= 1024.0 && divisions < 8) {
    value /= 1024.0;
    ++divisions;
  }
  char buffer[32];
  const auto end =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2).ptr;
  out.append(buffer, end);
  out += prefixes[divisions - 1];
  out += 'B';
}

void append_elapsed(std::string& out, std::uint64_t seconds) {
  const std::uint64_t days = seconds / 86400;
  if (days > 0) {
    append_integer(out, days);
    out += "d ";
  }
  append_integer(out, seconds % 86400 / 3600, 2);
  out += ':';
  append_integer(out, seconds % 3600 / 60, 2);
  out += ':';
  append_integer(out, seconds % 60, 2);
}

void append_short_duration(std::string& out, std::uint64_t seconds) {
  static constexpr std::pair<std::uint64_t, char> units[] = {
      {365 * 86400, 'y'}, {7 * 86400, 'w'}, {86400, 'd'}, {3600, 'h'}, {60, 'm'}, {1, 's'}};
  for (const auto& [length, letter] : units) {
    if (seconds >= length) {
      append_integer(out, seconds / length);
      out += letter;
      return;
    }
  }
  out += "0s";
}

std::size_t visible_width(std::string_view text) {
  std::size_t columns = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead == 0x1B) {
      // ESC [ parameters final-byte; any other escape is two bytes.
      if (i + 1 < text.size() && text[i + 1] == '[') {
        i += 2;
        while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7E)) ++i;
        ++i;
      } else {
        i += 2;
      }
      continue;
    }
    // An ill-formed part shows as one replacement character.
    const utf8::Step step = utf8::decode_one(text.substr(i));
    columns += step.code_point ? code_point_width(*step.code_point) : 1;
    i += step.length;
  }
  return columns;
}

std::size_t compose_frame(const FrameState& state, std::string& out) {
  if (state.template_text.empty()) return 0;
  const std::size_t start = out.size();
  std::string_view rest = state.template_text;
  while (true) {
    const std::size_t newline = rest.find('\n');
    compose_line(state, rest.substr(0, newline), out);
    out += '\n';
    if (newline == std::string_view::npos) break;
    rest.remove_prefix(newline + 1);
  }
  // Counted in what was written, so a message with a line break of its own is erased whole.
  return static_cast<std::size_t>(
      std::count(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), '\n'));
}

void RateSamples::add(double seconds_per_byte) {
  samples_[next_ % samples_.size()] = seconds_per_byte;
  ++next_;
  count_ = std::min(count_ + 1, samples_.size());
}

std::uint64_t RateSamples::ns_per_byte() const {
  if (count_ == 0) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < count_; ++i) sum += samples_[i];
  const double ns = sum / static_cast<double>(count_) * 1e9;
  if (!(ns >= 0)) return 0;
  if (ns >= 18446744073709549568.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ns);
}

Environment system_environment() {
  using terminal::Stream;
  Environment env;
  env.now = [] { return Clock::now(); };
  env.width = [] { return terminal::width(Stream::Err); };
  env.colour = [] { return terminal::colour_enabled(Stream::Out); };
  env.write = [](std::string_view bytes) { terminal::write(Stream::Err, bytes); };
  env.is_terminal = terminal::is_terminal(Stream::Err);
  if (env.is_terminal && !terminal::enable_control_sequences(Stream::Err)) {
    env.blank_lines_above = [](std::size_t lines) {
      terminal::blank_lines_above(Stream::Err, lines);
    };
  }
  return env;
}

Display::Display(std::uint64_t length) : Display(length, system_environment()) {}

Display::Display(std::uint64_t length, Environment environment)
    : env_(std::move(environment)), total_(length) {
  // Read here, not in the list above, so that it cannot run before env_ holds the clock.
  start_ = env_.now();
  if (env_.is_terminal) frame_.reserve(512);
}

Display::~Display() {
  try {
    std::lock_guard lock(mutex_);
    if (state_ != State::InProgress) return;
    state_ = State::Released;
    draw(env_.now(), true);
  } catch (...) {
    // Nothing to report to: the display is going away with its transfer.
  }
}

void Display::set_style(std::string_view template_text, std::string_view progress_chars) {
  std::lock_guard lock(mutex_);
  template_ = template_text;
  progress_chars_ = progress_chars;
}

void Display::set_message(std::string message) {
  std::lock_guard lock(mutex_);
  if (state_ != State::InProgress) return;
  message_ = std::move(message);
  ++spinner_step_;
  draw(env_.now(), false);
}

void Display::set_position(std::uint64_t position) {
  std::lock_guard lock(mutex_);
  if (state_ != State::InProgress) return;
  const Clock::time_point now = env_.now();
  record_position(position, now);
  ++spinner_step_;
  draw(now, false);
}

void Display::finish(std::string message) {
  std::lock_guard lock(mutex_);
  if (state_ != State::InProgress) return;
  const Clock::time_point now = env_.now();
  message_ = std::move(message);
  record_position(total_, now);
  state_ = State::Finished;
  draw(now, true);
}

void Display::record_position(std::uint64_t position, Clock::time_point now) {
  if (position == position_) return;
  position_ = position;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  samples_.add(position == 0 ? 0.0 : seconds / static_cast<double>(position));
}

void Display::draw(Clock::time_point now, bool final_frame) {
  if (!env_.is_terminal) return;
  if (!final_frame && drawn_ && now - drawn_at_ <= refresh_interval) return;

  frame_.clear();
  if (drawn_ && drawn_lines_ > 0 && env_.blank_lines_above) {
    env_.blank_lines_above(drawn_lines_);
  } else if (drawn_) {
    // Up to the previous frame's first line, blanking its lines, so the new frame starts
    // where the old one did.
    terminal::append_blank_lines_above(frame_, drawn_lines_);
  }

  std::size_t lines = 0;
  if (state_ != State::Released) {
    FrameState frame;
    frame.template_text = template_;
    frame.progress_chars = progress_chars_;
    frame.message = message_;
    frame.position = position_;
    frame.total = total_;
    frame.spinner_step = spinner_step_;
    frame.finished = state_ == State::Finished;
    frame.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_);
    frame.ns_per_byte = samples_.ns_per_byte();
    frame.width = env_.width().value_or(fallback_width);
    frame.colour = env_.colour();
    lines = compose_frame(frame, frame_);
  }

  drawn_ = true;
  drawn_lines_ = lines;
  drawn_at_ = now;
  if (!frame_.empty()) env_.write(frame_);
}

}  // namespace keelpost::progress
