// The platform-independent rules of the terminal facts.
#include "platform/terminal.hpp"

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

}  // namespace keelpost::terminal
