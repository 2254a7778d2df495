// How much room a volume has left, so that a transfer can keep it from filling up.
#pragma once

#include <cstdint>
#include <string>

#include "os/files.hpp"

namespace keelpost::disk_space {

// The bytes that this process may still write on the volume that holds, or would hold, the file
// `path` (it need not exist; its directory must), as the system counts them for this account:
// space set aside for the administrator and what a quota forbids are left out. The system's
// text when it cannot be told.
files::Result<std::uint64_t> available_for(const std::string& path);

}  // namespace keelpost::disk_space
