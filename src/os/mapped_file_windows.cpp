#include <windows.h>

#include <cstdint>

#include "os/mapped_file.hpp"
#include "os/windows_error.hpp"
#include "text/utf16_windows.hpp"

namespace keelpost::mapping {
namespace {

Error system_error(Failure failure, DWORD code) {
  return Error{failure, windows_error::message(code)};
}

}  // namespace

Expected<MappedFile, Error> MappedFile::open(const std::string& path) {
  const auto wide = utf16::to_wide(path);
  if (!wide) return Unexpected(Error{Failure::Unreadable, "the name is not valid UTF-8"});
  // Sharing for reading only: nobody writes the file while it is mapped. The reparse-point flag
  // opens a link or junction itself, which is then refused; backup semantics let a directory
  // open, to be refused for its type rather than reported as unreadable.
  const HANDLE h = CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      return Unexpected(Error{Failure::Missing, {}});
    }
    return Unexpected(system_error(Failure::Unreadable, code));
  }
  MappedFile file;
  file.file_ = reinterpret_cast<std::intptr_t>(h);
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(h, &info) == 0) {
    return Unexpected(system_error(Failure::Unreadable, GetLastError()));
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return Unexpected(Error{Failure::Link, {}});
  }
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0 ||
      GetFileType(h) != FILE_TYPE_DISK) {
    return Unexpected(Error{Failure::NotRegular, {}});
  }
  const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  if (size == 0) return file;  // an empty file cannot be mapped: no bytes
  if (size > SIZE_MAX) return Unexpected(Error{Failure::TooLarge, {}});
  const HANDLE section = CreateFileMappingW(h, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (section == nullptr) return Unexpected(system_error(Failure::MapFailed, GetLastError()));
  const void* view = MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0);
  const DWORD code = GetLastError();
  CloseHandle(section);  // the view keeps it
  if (view == nullptr) return Unexpected(system_error(Failure::MapFailed, code));
  file.data_ = static_cast<const char*>(view);
  file.size_ = static_cast<std::size_t>(size);
  return file;
}

void MappedFile::release() {
  if (data_ != nullptr) UnmapViewOfFile(data_);
  if (file_ != -1) CloseHandle(reinterpret_cast<HANDLE>(file_));
  data_ = nullptr;
  size_ = 0;
  file_ = -1;
}

}  // namespace keelpost::mapping
