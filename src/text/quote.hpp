// Text that came from outside (a file, the server, the environment), made fit to be quoted in a
// diagnostic on a terminal: one line, no control character that could move the cursor, change
// colours or set the window's title, and not so long that it buries the line it stands in.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace keelpost::quote {

// `text` with every control character written out: a line break as \n, a carriage return as
// \r, a tab as \t, the other C0 controls and DEL as \xNN (ESC as \x1b), the C1 controls as
// \u0080 ... \u009f, and bytes that are no UTF-8 as \xNN. Everything else stays as it is.
std::string escaped(std::string_view text);

// `text` cut after at most `limit` bytes, at a character's boundary, with "..." and its whole
// length in bytes after it when it was cut: "2.4xxxx... (1048576 bytes)".
std::string shortened(std::string_view text, std::size_t limit);

// `text` as a diagnostic quotes it: shortened() to `limit` bytes, between single quotes. Its
// control characters stay for the escaping of the whole line it goes into (a stop line, say).
std::string quoted(std::string_view text, std::size_t limit);

}  // namespace keelpost::quote
