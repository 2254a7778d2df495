// Rules for Windows paths and file times, apart from the system calls so that they can be
// checked on every build machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace keelpost::windows_path {

// The final component of an absolute Windows path (UTF-8, '\' or '/' as separators); nothing
// for a root, which names no directory of its own: a drive root ("C:\"), a share root
// ("\\server\share\"), and their "\\?\" forms ("\\?\C:\", "\\?\UNC\server\share\").
std::optional<std::string> final_component(std::string_view path);

// A FILETIME (100-nanosecond intervals since 1601-01-01 UTC) as seconds of the Unix clock,
// its fraction of a second dropped.
std::chrono::sys_seconds from_filetime(std::uint64_t intervals);

}  // namespace keelpost::windows_path
