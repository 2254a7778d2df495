// keelpost: keeps an application-server installation up to date from its update server.
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "cli/args.hpp"
#include "exit_status.hpp"
#include "os/directory_hold.hpp"
#include "os/files.hpp"
#include "os/process.hpp"
#include "os/runtime.hpp"
#include "os/terminal.hpp"
#include "output.hpp"
#include "stop.hpp"
#include "update.hpp"

namespace {

using namespace keelpost;

// The program runs only in the installation's `updater` directory, named exactly so.
void require_updater_directory() {
  std::string directory;
  try {
    directory = files::current_directory();
  } catch (const std::system_error& error) {
    throw Stop("cannot determine the current directory: " + error.code().message());
  }
  const auto name = files::final_component(directory);
  if (!name || *name != "updater") {
    print("can be run only in 'updater' directory of application server\n");
    exit_now(ExitStatus::OutsideUpdater);
  }
}

// One run per updater directory: a second run that overlapped the first would delete and
// rewrite the files the first one is writing. Where the file system offers no hold at all, the
// run goes on without one rather than never running there.
void hold_directory() {
  if (directory_hold::take() == directory_hold::Outcome::HeldByAnother) {
    throw Stop("another run of keelpost is working in this directory");
  }
}

// Parses the command line, and for help, version and errors writes the text, flushes and
// ends the process from here: help and version complete, an error is a command-line error.
Args parse_or_exit(const std::vector<std::string>& words) {
  const args::ParseResult result =
      args::parse(words, terminal::colour_enabled(terminal::Stream::Out),
                  terminal::colour_enabled(terminal::Stream::Err));
  switch (result.kind) {
    case args::ParseResult::Kind::Run:
      return result.args;
    case args::ParseResult::Kind::Help:
    case args::ParseResult::Kind::Version:
      print(result.text);
      break;
    case args::ParseResult::Kind::Error:
      print_error(result.text);
      break;
  }
  exit_now(result.kind == args::ParseResult::Kind::Error ? ExitStatus::CommandLineError
                                                         : ExitStatus::Completed);
}

void top_level_task(const std::vector<std::string>& words) {
  const Args args = parse_or_exit(words);
  require_updater_directory();
  hold_directory();
  if (args.update == 0) {
    upgrade_env();
  } else {
    update_appserver();
  }
}

}  // namespace

int main(int argc, char** argv) {
  process::prepare_standard_streams();
  process::prepare_interrupts();
  std::optional<runtime::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::system_error& error) {
    print_error("Failed building the Runtime: " + error.code().message() + "\n");
    return static_cast<int>(ExitStatus::Stop);
  }

  ExitStatus status = ExitStatus::Completed;
  try {
    top_level_task(process::command_line(argc, argv));
  } catch (const Stop& stop) {
    print_error(std::string(stop.what()) + "\n");
    status = ExitStatus::Stop;
  } catch (const std::exception& error) {
    // Anything unforeseen ends the run as a stop, never as a crash or a false success.
    print_error(std::string("unexpected failure: ") + error.what() + "\n");
    status = ExitStatus::Stop;
  }
  runtime->shutdown();
  return static_cast<int>(status);
}
