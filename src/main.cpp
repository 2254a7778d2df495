// keelpost: keeps an application-server installation up to date from its update server.
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "cli/args.hpp"
#include "exit_status.hpp"
#include "layout.hpp"
#include "os/directory_hold.hpp"
#include "os/files.hpp"
#include "os/process.hpp"
#include "os/runtime.hpp"
#include "os/terminal.hpp"
#include "output.hpp"
#include "stop.hpp"
#include "text/quote.hpp"
#include "update/signature.hpp"
#include "update/update.hpp"

namespace {

using namespace keelpost;

// The program runs only in the installation's `updater` directory, named exactly so.
void require_updater_directory() {
  const auto directory = files::current_directory();
  if (!directory) throw Stop("cannot determine the current directory: " + directory.error().reason);
  const auto name = files::final_component(*directory);
  if (!name || *name != "updater") {
    print("can be run only in 'updater' directory of application server\n");
    exit_now(ExitStatus::OutsideUpdater);
  }
}

// One run per updater directory: a second run that overlapped the first would delete and
// rewrite the files the first one is writing. A run that cannot take the hold does not work
// unprotected: it stops before any request, and says why.
directory_hold::Hold hold_directory() {
  directory_hold::Hold hold = directory_hold::Hold::take(layout::kLockFile);
  switch (hold.outcome()) {
    case directory_hold::Outcome::Held:
      break;
    case directory_hold::Outcome::HeldByAnother:
      throw Stop("another run of keelpost is working in this directory");
    case directory_hold::Outcome::NotPlainFile:
      throw Stop(std::string(layout::kLockFile) +
                 " in this directory is not a plain file; remove it");
    case directory_hold::Outcome::Unavailable:
      throw Stop("cannot hold the updater directory for this run: " + hold.reason());
  }
  return hold;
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
  if (auto started = start_signatures(); !started) throw Stop(started.error());
  const directory_hold::Hold hold = hold_directory();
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
    // One line whatever it quotes: text from a file or the server cannot break it or drive
    // the terminal.
    print_error(quote::escaped(stop.diagnostic()) + "\n");
    status = ExitStatus::Stop;
  } catch (const std::exception& error) {
    // Anything unforeseen ends the run as a stop, never as a crash or a false success.
    print_error("unexpected failure: " + quote::escaped(error.what()) + "\n");
    status = ExitStatus::Stop;
  }
  runtime->shutdown();
  return static_cast<int>(status);
}
