#include <csignal>
#include <cstdlib>

#include "os/process.hpp"

namespace keelpost::process {

std::vector<std::string> command_line(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void prepare_standard_streams() {}

void prepare_interrupts() {
  // A write to a pipe whose reader has gone fails with EPIPE instead of killing the process.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  // SIGINT, SIGTERM and SIGHUP keep their dispositions: the process dies of them at once, as
  // scripts and shells expect of it (a shell then shows status 128+n and ends the ^C line), and
  // one that started with them ignored (nohup, a background job) keeps ignoring them. Nothing
  // needs undoing: every file appears under its real name only whole, and the directory hold
  // ends with the process.
}

void end_now(int status) {
  std::_Exit(status);
}

}  // namespace keelpost::process
