// Terminal facts on Windows: consoles, and the named pipes that MSYS and Cygwin terminals use.
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/terminal.hpp"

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
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (WriteFile(h, bytes.data(), chunk, &written, nullptr) == 0 || written == 0) return;
    bytes.remove_prefix(written);
  }
}

}  // namespace keelpost::terminal
