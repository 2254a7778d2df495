// Terminal facts on Windows: consoles, and the named pipes that MSYS and Cygwin terminals use.
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "os/terminal.hpp"
#include "text/utf16_windows.hpp"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace keelpost::terminal {
namespace {

HANDLE handle(Stream stream) {
  return GetStdHandle(stream == Stream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

bool usable(HANDLE h) {
  return h != nullptr && h != INVALID_HANDLE_VALUE;
}

bool is_console(HANDLE h) {
  DWORD mode = 0;
  return usable(h) && GetConsoleMode(h, &mode) != 0;
}

bool is_msys_pty(HANDLE h) {
  if (!usable(h) || GetFileType(h) != FILE_TYPE_PIPE) return false;
  // FILE_NAME_INFO ends in a variable-length name; leave room for any pipe name these
  // terminals use. A longer name makes the call fail, which reads as "not a terminal".
  constexpr DWORD name_chars = 1024;
  constexpr DWORD size = sizeof(FILE_NAME_INFO) + name_chars * sizeof(WCHAR);
  alignas(FILE_NAME_INFO) unsigned char buffer[size] = {};
  auto* info = reinterpret_cast<FILE_NAME_INFO*>(buffer);
  if (GetFileInformationByHandleEx(h, FileNameInfo, info, size) == 0) return false;
  const std::size_t length =
      std::min<std::size_t>(info->FileNameLength / sizeof(WCHAR), name_chars);
  return is_msys_pty_pipe_name(std::wstring_view(info->FileName, length));
}

// Switches ANSI processing on for a console; true when it is on afterwards.
bool switch_on_ansi(HANDLE h) {
  DWORD mode = 0;
  if (!usable(h) || GetConsoleMode(h, &mode) == 0) return false;
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
  return SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

bool write_bytes(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (WriteFile(h, bytes.data(), chunk, &written, nullptr) == 0 || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

bool write_console_units(HANDLE h, std::wstring_view text) {
  // Bounded pieces, as older consoles take no more in one call; a surrogate pair is never split.
  constexpr std::size_t piece = 8192;
  while (!text.empty()) {
    std::size_t count = std::min(text.size(), piece);
    if (count < text.size() && text[count - 1] >= 0xD800 && text[count - 1] <= 0xDBFF) --count;
    DWORD written = 0;
    if (WriteConsoleW(h, text.data(), static_cast<DWORD>(count), &written, nullptr) == 0 ||
        written == 0)
      return false;
    text.remove_prefix(std::min<std::size_t>(written, text.size()));
  }
  return true;
}

// Whether the line ends in a control sequence (ESC [ ... final, or ESC and one character)
// rather than in a character that takes a cell.
bool ends_in_control_sequence(std::wstring_view line) {
  const std::size_t escape = line.rfind(L'\x1b');
  if (escape == std::wstring_view::npos) return false;
  const std::wstring_view rest = line.substr(escape + 1);
  if (rest.empty() || rest[0] != L'[') return rest.size() == 1;
  std::size_t i = 1;
  while (i < rest.size() && rest[i] >= 0x20 && rest[i] <= 0x3F) ++i;
  return i + 1 == rest.size() && rest[i] >= 0x40 && rest[i] <= 0x7E;
}

bool cursor_at_line_start(HANDLE h) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  return GetConsoleScreenBufferInfo(h, &info) != 0 && info.dwCursorPosition.X == 0;
}

// A console takes UTF-16 text; bytes would be read in its output code page (437 or 850, say),
// which turns every non-ASCII character into two or three wrong ones. The code page is left as
// the user has it.
//
// A console also moves the cursor to the next line as soon as a character lands in the last
// column, where a terminal waits for the next character. A newline after such a character would
// leave an empty line (and the progress display, whose bar fills its line exactly, would creep
// down the screen by a line per frame), so it is left out when the cursor has already gone to
// the start of the next line.
void write_console(HANDLE h, std::wstring_view text) {
  while (!text.empty()) {
    const std::size_t newline = text.find(L'\n');
    const std::wstring_view line = text.substr(0, newline);
    if (!write_console_units(h, line) || newline == std::wstring_view::npos) return;
    text.remove_prefix(newline + 1);
    const bool wrapped = !line.empty() && line.back() >= 0x20 && line.back() != 0x7F &&
                         !ends_in_control_sequence(line) && cursor_at_line_start(h);
    if (!wrapped && !write_console_units(h, L"\n")) return;
  }
}

}  // namespace

bool is_terminal(Stream stream) {
  const HANDLE h = handle(stream);
  return is_console(h) || is_msys_pty(h);
}

std::optional<unsigned> width(Stream stream) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (GetConsoleScreenBufferInfo(handle(stream), &info) == 0) return std::nullopt;
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  if (columns <= 0) return std::nullopt;
  return static_cast<unsigned>(columns);
}

bool is_colour_terminal(Stream stream) {
  const HANDLE h = handle(stream);
  if (is_console(h)) return switch_on_ansi(h);
  // MSYS and Cygwin terminals set TERM; only "dumb" asks for no colour there.
  const char* term = std::getenv("TERM");
  return is_msys_pty(h) && (term == nullptr || std::strcmp(term, "dumb") != 0);
}

bool enable_control_sequences(Stream stream) {
  const HANDLE h = handle(stream);
  if (is_console(h)) return switch_on_ansi(h);
  return is_msys_pty(h);
}

void blank_lines_above(Stream stream, std::size_t lines) {
  const HANDLE h = handle(stream);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (lines == 0 || GetConsoleScreenBufferInfo(h, &info) == 0) return;
  const long cursor_row = info.dwCursorPosition.Y;
  const auto first = static_cast<SHORT>(std::max(0L, cursor_row - static_cast<long>(lines)));
  const auto columns = static_cast<DWORD>(info.dwSize.X);
  for (SHORT row = first; row < cursor_row; ++row) {
    DWORD done = 0;
    FillConsoleOutputCharacterW(h, L' ', columns, COORD{0, row}, &done);
    FillConsoleOutputAttribute(h, info.wAttributes, columns, COORD{0, row}, &done);
  }
  SetConsoleCursorPosition(h, COORD{0, first});
}

void write(Stream stream, std::string_view bytes) {
  const HANDLE h = handle(stream);
  if (!usable(h)) return;
  // Files, pipes and MSYS or Cygwin terminals get the bytes unchanged.
  if (is_console(h)) {
    write_console(h, utf16::to_wide_lossy(bytes));
  } else {
    write_bytes(h, bytes);
  }
}

}  // namespace keelpost::terminal
