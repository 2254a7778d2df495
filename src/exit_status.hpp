// The statuses the process ends with, all in one place.
#pragma once

namespace keelpost {

enum class ExitStatus : int {
  Completed = 0,         // a run that completed, whatever it reported; help and version
  OutsideUpdater = 1,    // not started in an `updater` directory
  CommandLineError = 2,  // a command line that the parser rejected
  Stop = 101,            // a stop: the run could not go on
};

}  // namespace keelpost
