// Windows error codes as text, from the system's message table, for a stop's diagnostic.
#pragma once

#include <string>

namespace keelpost::windows_error {

// The system's message for `code` (a GetLastError value), without its closing period and line
// break; "error <code>" when the system has none.
std::string message(unsigned long code);

}  // namespace keelpost::windows_error
