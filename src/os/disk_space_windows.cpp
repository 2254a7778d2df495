#include <windows.h>

#include "os/disk_space.hpp"
#include "os/windows_error.hpp"
#include "text/utf16_windows.hpp"

namespace keelpost::disk_space {

files::Result<Volume> volume_for(const std::string& path) {
  // The directory, with its final separator, which the root of a share
  // needs (\\server\share\).
  const std::size_t separator = path.find_last_of("/\\");
  const std::string directory =
      separator == std::string::npos ? ".\\" : path.substr(0, separator + 1);
  const auto wide = utf16::to_wide(directory);
  if (!wide) return files::failure("the name is not valid UTF-8");
  // What the caller may use, within a disk quota; the volume's whole free space may be more. Its
  // size too as the caller sees it, within the quota.
  ULARGE_INTEGER for_caller{};
  ULARGE_INTEGER size{};
  if (!GetDiskFreeSpaceExW(wide->c_str(), &for_caller, &size, nullptr)) {
    return files::failure(windows_error::message(GetLastError()));
  }
  return Volume{static_cast<std::uint64_t>(for_caller.QuadPart),
                static_cast<std::uint64_t>(size.QuadPart)};
}

}  // namespace keelpost::disk_space
