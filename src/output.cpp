#include "output.hpp"

#include <cstdio>

#include "limits.hpp"
#include "os/process.hpp"
#include "os/terminal.hpp"
#include "text/quote.hpp"

namespace keelpost {

// Through the terminal layer rather than stdio: on a Windows console the text must go out as
// UTF-16 (a message can carry a non-ASCII URL or name), elsewhere as the bytes they are.
void print(std::string_view text) {
  terminal::write(terminal::Stream::Out, text);
}

void print_error(std::string_view text) {
  terminal::write(terminal::Stream::Err, text);
}

void exit_now(ExitStatus status) {
  std::fflush(stdout);
  std::fflush(stderr);
  process::end_now(static_cast<int>(status));
}

std::string message::quoted(std::string_view text) {
  return quote::quoted(text, limits::kMaxQuotedBytes);
}

}  // namespace keelpost
