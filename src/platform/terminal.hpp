// Terminal facts: is a stream a terminal, how wide is it, may colour be written.
#pragma once

#include <optional>

namespace keelpost::terminal {

enum class Stream { Out, Err };

// Whether the stream is a terminal the progress display may draw on.
bool is_terminal(Stream stream);

// Columns of the visible window of the terminal on the stream; nothing when it cannot be read.
std::optional<unsigned> width(Stream stream);

// Whether colour escape sequences may be written for the stream, decided once per process
// per stream by CLICOLOR, CLICOLOR_FORCE and whether the stream is a colour terminal.
bool colour_enabled(Stream stream);

}  // namespace keelpost::terminal
