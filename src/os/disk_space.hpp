// How much room a volume has left, so that a transfer can keep it from filling up.
#pragma once

#include <cstdint>
#include <string>

#include "os/files.hpp"

namespace keelpost::disk_space {

// A volume as this account sees it.
struct Volume {
  // The bytes that this process may still write on it: space set aside for the administrator
  // and what a quota forbids are left out.
  std::uint64_t available = 0;
  // Its size.
  std::uint64_t size = 0;
};

// The volume that holds, or would hold, the file `path` (it need not exist; its directory must),
// as the system counts it for this account. The system's text when it cannot be told.
files::Result<Volume> volume_for(const std::string& path);

}  // namespace keelpost::disk_space
