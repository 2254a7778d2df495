// The hold is a hidden file in the directory, opened without sharing and deleted on close: a
// second opener is refused with a sharing violation, and the system closes the handle, and so
// deletes the file, however the process ends. One that a power loss left behind holds nothing
// and is opened again by the next run.
#include <windows.h>

#include "os/directory_hold.hpp"

namespace keelpost::directory_hold {

Outcome take() {
  constexpr DWORD kNoSharing = 0;
  constexpr DWORD kFlags =
      FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE;
  const HANDLE h = CreateFileW(L"keelpost.lock", GENERIC_WRITE | DELETE, kNoSharing, nullptr,
                               OPEN_ALWAYS, kFlags, nullptr);
  if (h != INVALID_HANDLE_VALUE) return Outcome::Held;  // the handle stays open until the end
  return GetLastError() == ERROR_SHARING_VIOLATION ? Outcome::HeldByAnother : Outcome::Unavailable;
}

}  // namespace keelpost::directory_hold
