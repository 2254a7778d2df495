// The process: its command line as UTF-8 words, its standard streams, what ends it from outside.
#pragma once

#include <string>
#include <vector>

namespace keelpost::process {

// The words of the command line, the invoked name first. On Windows they are read as UTF-16
// from the system and carried as UTF-8; elsewhere they are the bytes the system passed.
std::vector<std::string> command_line(int argc, char** argv);

// Per-process set-up of the standard streams (raw bytes, no line-ending translation).
void prepare_standard_streams();

// Per-process set-up of what ends the process from outside. A reader that goes away never ends
// it: writing to a closed pipe just fails. An interrupt (Ctrl-C, a termination or hang-up
// signal, a closed console) ends it at once, the conventional way of the platform.
void prepare_interrupts();

// Ends the process at once with `status`, whatever its other threads are doing, with nothing of
// the C runtime's or the libraries' shutdown run.
[[noreturn]] void end_now(int status);

}  // namespace keelpost::process
