// The hold is a hidden file in the directory, created new without sharing and deleted on close:
// a second run cannot create it and cannot delete the holder's, and the system closes the
// handle, and so deletes the file, however the process ends. The name is never opened through a
// link: delete-on-close would delete whatever the link points to. A plain file of that name that
// nobody holds (a copy or a restore may bring one) is removed and created anew.
//
// Only an account that may write the directory can hold it: creating the file needs that right,
// and while it is held no other handle to it can be opened at all. A file that outlived its run
// (the system went down before it could delete it) is open only to its owner, SYSTEM and the
// administrators, never to the directory's readers, so that none of them can open and keep it
// to stop every later run.
#include <windows.h>
// after windows.h
#include <sddl.h>

#include "os/directory_hold.hpp"
#include "os/windows_error.hpp"
#include "text/utf16_windows.hpp"

namespace keelpost::directory_hold {
namespace {

// A leftover of that name that is a plain file: false for a link, a junction, a directory.
enum class Leftover { PlainFile, NotPlainFile, Gone, Unknown };

Leftover inspect_leftover(const wchar_t* name) {
  // FILE_READ_ATTRIBUTES meets no sharing rule, so this opens even a held file; the
  // reparse-point flag opens a link or junction itself, never its target.
  const HANDLE h = CreateFileW(
      name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND ? Leftover::Gone : Leftover::Unknown;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const bool read = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  if (!read) return Leftover::Unknown;
  constexpr DWORD kNotPlain =
      FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE;
  return (info.dwFileAttributes & kNotPlain) != 0 ? Leftover::NotPlainFile : Leftover::PlainFile;
}

// Full access for the file's owner, SYSTEM and the administrators, and for nobody else; not
// inherited from the directory.
constexpr wchar_t kOwnerOnly[] = L"D:P(A;;FA;;;OW)(A;;FA;;;SY)(A;;FA;;;BA)";

// The security descriptor of a new lock file, freed with the object.
class LockFileSecurity {
 public:
  LockFileSecurity() {
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(kOwnerOnly, SDDL_REVISION_1,
                                                             &descriptor_, nullptr) == 0) {
      error_ = GetLastError();
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
  }
  ~LockFileSecurity() { LocalFree(descriptor_); }
  LockFileSecurity(const LockFileSecurity&) = delete;
  LockFileSecurity& operator=(const LockFileSecurity&) = delete;

  DWORD error() const { return error_; }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
  DWORD error_ = ERROR_SUCCESS;
};

}  // namespace

Hold Hold::take(std::string_view lock_file) {
  const auto wide = utf16::to_wide(lock_file);
  if (!wide) return Hold(Outcome::Unavailable, "the lock file's name is not valid UTF-8");
  const wchar_t* name = wide->c_str();
  constexpr DWORD kNoSharing = 0;
  constexpr DWORD kFlags = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY |
                           FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT;
  LockFileSecurity security;
  if (security.error() != ERROR_SUCCESS) {
    return Hold(Outcome::Unavailable, windows_error::message(security.error()));
  }
  // Once to create it; once more after removing a plain leftover.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const HANDLE h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE | DELETE, kNoSharing,
                                 security.attributes(), CREATE_NEW, kFlags, nullptr);
    if (h != INVALID_HANDLE_VALUE) return Hold(reinterpret_cast<NativeHandle>(h), lock_file);
    const DWORD error = GetLastError();
    if (error == ERROR_SHARING_VIOLATION) return Hold(Outcome::HeldByAnother);
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS &&
        error != ERROR_ACCESS_DENIED) {
      return Hold(Outcome::Unavailable, windows_error::message(error));
    }
    switch (inspect_leftover(name)) {
      case Leftover::NotPlainFile:
        return Hold(Outcome::NotPlainFile);
      case Leftover::Gone:
        continue;  // the holder just ended
      case Leftover::Unknown:
        return Hold(Outcome::Unavailable, windows_error::message(error));
      case Leftover::PlainFile:
        break;
    }
    // The holder opened it without sharing: deleting it fails while it is held.
    if (DeleteFileW(name) == 0) {
      const DWORD refused = GetLastError();
      if (refused == ERROR_SHARING_VIOLATION || refused == ERROR_ACCESS_DENIED) {
        return Hold(Outcome::HeldByAnother);
      }
      if (refused != ERROR_FILE_NOT_FOUND) {
        return Hold(Outcome::Unavailable, windows_error::message(refused));
      }
    }
  }
  return Hold(Outcome::HeldByAnother);
}

void Hold::release() {
  CloseHandle(reinterpret_cast<HANDLE>(handle_));  // deletes the file
  handle_ = kNone;
}

}  // namespace keelpost::directory_hold
