// The two-line progress display of one transfer, drawn on standard error when it is a terminal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace keelpost::progress {

class Display {
 public:
  // Records the start instant; draws nothing.
  explicit Display(std::uint64_t length);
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
};

}  // namespace keelpost::progress
