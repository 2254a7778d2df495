// The process's command line, as UTF-8 words.
#pragma once

#include <string>
#include <vector>

namespace keelpost::process {

// The words of the command line, the invoked name first. On Windows they are read as UTF-16
// from the system and carried as UTF-8; elsewhere they are the bytes the system passed.
std::vector<std::string> command_line(int argc, char** argv);

// Per-process set-up of the standard streams (raw bytes, no line-ending translation).
void prepare_standard_streams();

}  // namespace keelpost::process
