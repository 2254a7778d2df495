// Terminal facts on POSIX systems: ttys, their window size and TERM.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "os/retry_posix.hpp"
#include "os/terminal.hpp"

namespace keelpost::terminal {
namespace {

int descriptor(Stream stream) {
  return stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO;
}

}  // namespace

bool is_terminal(Stream stream) {
  return isatty(descriptor(stream)) == 1;
}

std::optional<unsigned> width(Stream stream) {
  winsize size{};
  if (ioctl(descriptor(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return std::nullopt;
}

bool is_colour_terminal(Stream stream) {
  return is_terminal(stream) && term_takes_colour(std::getenv("TERM"));
}

bool enable_control_sequences(Stream) {
  return true;
}

void blank_lines_above(Stream stream, std::size_t lines) {
  std::string sequence;
  append_blank_lines_above(sequence, lines);
  write(stream, sequence);
}

void write(Stream stream, std::string_view bytes) {
  const int fd = descriptor(stream);
  while (!bytes.empty()) {
    const ssize_t written =
        posix::retry_interrupted([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace keelpost::terminal
