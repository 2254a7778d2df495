// The command-line parser: counts the update flag and renders help, version and error frames.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace keelpost {

// The parsed command line.
struct Args {
  std::uint8_t update = 0;  // occurrences of -u/--update, saturating at 255
};

namespace args {

// What the command line asks for: a run with `args`, or text to show; the program derives the
// status it exits with from the kind.
struct ParseResult {
  enum class Kind { Run, Help, Version, Error };
  Kind kind = Kind::Run;
  Args args;
  std::string text;  // help or version (standard output) or the error frame (standard error)
};

// `words` is the whole command line as the operating system passed it, the invoked name first.
// `colour` styles the text for a terminal (stdout's for help and version, stderr's for errors).
ParseResult parse(const std::vector<std::string>& words, bool colour_stdout, bool colour_stderr);

// The final component of the invoked name, or "keelpost" when there is none usable.
std::string invoked_name(const std::vector<std::string>& words);

// Whether `c` separates the components of a path on this system: '/', and on Windows '\' too.
// One file per platform (args_posix.cpp, args_windows.cpp).
bool is_path_separator(char c);

// Jaro similarity of two texts, compared by code point; 1.0 for two empty texts.
double jaro(std::string_view a, std::string_view b);

}  // namespace args
}  // namespace keelpost
