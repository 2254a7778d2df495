// The platform-independent rules of the terminal facts.
#include "os/terminal.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace keelpost::terminal {

bool is_msys_pty_pipe_name(std::wstring_view name) {
  const bool msys_or_cygwin = name.find(L"msys-") != std::wstring_view::npos ||
                              name.find(L"cygwin-") != std::wstring_view::npos;
  return msys_or_cygwin && name.find(L"-pty") != std::wstring_view::npos;
}

bool term_takes_colour(const char* term) {
  return term != nullptr && std::strcmp(term, "dumb") != 0;
}

bool colour_wanted(bool colour_terminal, const char* clicolor, const char* clicolor_force) {
  const bool forced = clicolor_force != nullptr && std::strcmp(clicolor_force, "0") != 0;
  const bool allowed = clicolor == nullptr || std::strcmp(clicolor, "0") != 0;
  return (colour_terminal && allowed) || forced;
}

bool colour_enabled(Stream stream) {
  const auto decide = [](Stream which) {
    return colour_wanted(is_colour_terminal(which), std::getenv("CLICOLOR"),
                         std::getenv("CLICOLOR_FORCE"));
  };
  // Function-local statics: decided on first use, once, even with concurrent callers.
  if (stream == Stream::Out) {
    static const bool out = decide(Stream::Out);
    return out;
  }
  static const bool err = decide(Stream::Err);
  return err;
}

void append_blank_lines_above(std::string& out, std::size_t lines) {
  if (lines == 0) return;
  // Written digit by digit so that a warm frame buffer is never reallocated.
  const auto cursor_up = [&out](std::size_t count) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, count).ptr;
    out += "\x1b[";
    out.append(digits, end);
    out += 'A';
  };
  cursor_up(lines);
  for (std::size_t line = 0; line < lines; ++line) {
    if (line > 0) out += "\x1b[1B";
    out += "\r\x1b[2K";
  }
  if (lines > 1) cursor_up(lines - 1);
}

}  // namespace keelpost::terminal
