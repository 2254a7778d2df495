// The program's messages on standard output, and the way out of the process from inside the task.
#pragma once

#include <string>
#include <string_view>

#include "exit_status.hpp"

namespace keelpost {

// Writes text to standard output at once, so that it keeps its place among the progress
// display's frames on standard error. Write failures are ignored, like a closed console.
void print(std::string_view text);

// Writes text to standard error at once.
void print_error(std::string_view text);

// Flushes both streams and ends the process at once, without shutting the runtime down
// (its workers are idle whenever this is called).
[[noreturn]] void exit_now(ExitStatus status);

namespace message {

// A text from outside (a URL, a name from a signature) as a message quotes it: cut after
// limits::kMaxQuotedBytes bytes, between single quotes (quote::quoted).
std::string quoted(std::string_view text);

}  // namespace message
}  // namespace keelpost
