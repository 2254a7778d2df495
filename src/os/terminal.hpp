// Terminal facts: is a stream a terminal, how wide is it, may colour be written.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace keelpost::terminal {

enum class Stream { Out, Err };

// Whether the stream is a terminal the progress display may draw on.
bool is_terminal(Stream stream);

// Columns of the visible window of the terminal on the stream; nothing when it cannot be read.
std::optional<unsigned> width(Stream stream);

// Whether the stream is a terminal that shows colour (on a Windows console, switching on the
// processing of control sequences while deciding).
bool is_colour_terminal(Stream stream);

// Whether colour escape sequences may be written for the stream, decided once per process
// per stream by CLICOLOR, CLICOLOR_FORCE and whether the stream is a colour terminal.
bool colour_enabled(Stream stream);

// Makes the terminal on the stream interpret ANSI control sequences where that has to be
// switched on (a Windows console); true when they will be interpreted.
bool enable_control_sequences(Stream stream);

// Blanks `lines` lines above the cursor and leaves the cursor at the start of the first of them,
// with the terminal's own operations (a console's cursor and fill calls on Windows).
void blank_lines_above(Stream stream, std::size_t lines);

// Appends the control sequences that do the same on a terminal that takes them: up to the first
// line, a carriage return and erase-in-line for each line on the way down, and back up.
void append_blank_lines_above(std::string& out, std::size_t lines);

// Writes UTF-8 text to the stream at once, without a buffering layer, retrying short writes.
// A Windows console gets it as UTF-16 text, whatever its code page; files, pipes and other
// terminals get the bytes unchanged. Each call's text is converted whole, so a character is
// split only where a caller splits it: pass whole messages and frames (an ill-formed part
// shows as one U+FFFD). Failures are ignored: output that cannot be shown must not disturb a
// transfer.
void write(Stream stream, std::string_view text);

// The pure rules behind the answers above, apart from the system calls so that every
// platform's rules can be checked on any build machine.

// Whether a pipe's name shows an MSYS or Cygwin terminal (their ptys are named pipes such as
// "\msys-1888ae32e00d56aa-pty0-to-master").
bool is_msys_pty_pipe_name(std::wstring_view name);

// Whether TERM names a terminal that takes colour: set, and not "dumb". Null means unset.
bool term_takes_colour(const char* term);

// The colour decision from its inputs: a colour terminal unless CLICOLOR is exactly "0", or
// CLICOLOR_FORCE set to anything but "0". Null means the variable is unset.
bool colour_wanted(bool colour_terminal, const char* clicolor, const char* clicolor_force);

}  // namespace keelpost::terminal
