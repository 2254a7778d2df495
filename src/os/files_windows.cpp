// The file system on Windows: names converted to UTF-16 at this boundary, times taken from the
// file's own UTC FILETIME (the C runtime's stat shifts them by daylight saving time on some
// systems), one HANDLE per open file.
#include <windows.h>

#include <algorithm>
#include <vector>

#include "os/files.hpp"
#include "os/windows_error.hpp"
#include "os/windows_path.hpp"
#include "text/utf16_windows.hpp"

namespace keelpost::files {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Reads and writes go to the system in pieces that fit a DWORD.
constexpr std::size_t kMaxPiece = 1u << 30;

HANDLE open_handle(const std::string& path, DWORD access, DWORD share, DWORD disposition,
                   DWORD flags) {
  const auto wide = utf16::to_wide(path);
  if (!wide) return INVALID_HANDLE_VALUE;
  return CreateFileW(wide->c_str(), access, share, nullptr, disposition, flags, nullptr);
}

HANDLE native(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

std::optional<Metadata> metadata(const std::string& path) {
  // Without FILE_FLAG_OPEN_REPARSE_POINT the open follows symbolic links and junctions;
  // FILE_FLAG_BACKUP_SEMANTICS lets it open a directory too.
  const HANDLE h =
      open_handle(path, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  if (!ok) return std::nullopt;
  Metadata result;
  result.length = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  result.last_write =
      windows_path::from_filetime((std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                  info.ftLastWriteTime.dwLowDateTime);
  return result;
}

std::optional<std::string> read_whole(const std::string& path) {
  // Without FILE_FLAG_BACKUP_SEMANTICS a directory cannot be opened, so it reads as a failure.
  const HANDLE h = open_handle(path, GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  // Only a file on disk: a pipe or a device of that name could keep the read going for ever.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return std::nullopt;
  }
  std::string content;
  std::vector<char> buffer(65536);
  for (;;) {
    DWORD got = 0;
    if (ReadFile(h, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) == 0) {
      CloseHandle(h);
      return std::nullopt;
    }
    if (got == 0) break;
    content.append(buffer.data(), got);
  }
  CloseHandle(h);
  return content;
}

bool remove_file(const std::string& path) {
  const auto wide = utf16::to_wide(path);
  return wide && DeleteFileW(wide->c_str()) != 0;
}

Result<std::string> current_directory() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (length == 0) return Result<std::string>::failure(windows_error::message(GetLastError()));
    // Too small a buffer gives the size needed, terminator included; the directory may also
    // have changed in between, hence the loop.
    if (length < buffer.size()) return utf16::to_utf8(std::wstring_view(buffer.data(), length));
    buffer.resize(length);
  }
}

std::optional<std::string> final_component(const std::string& path) {
  return windows_path::final_component(path);
}

Result<File> File::create_new(const std::string& path) {
  // CREATE_NEW fails on any existing name; with FILE_FLAG_OPEN_REPARSE_POINT a link of that name
  // is never followed either. DELETE: the file is renamed into place through this handle.
  const HANDLE h =
      open_handle(path, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
  if (h == INVALID_HANDLE_VALUE)
    return Result<File>::failure(windows_error::message(GetLastError()));
  return File(reinterpret_cast<std::intptr_t>(h), path);
}

Result<File> File::open_present(const std::string& path) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end of the file, wherever
  // the file position stands, so existing content can never be overwritten. The reparse-point
  // flag opens a link or junction itself, which the checks below then refuse.
  const HANDLE h = open_handle(path, FILE_GENERIC_READ | FILE_APPEND_DATA | DELETE,
                               FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
  if (h == INVALID_HANDLE_VALUE)
    return Result<File>::failure(windows_error::message(GetLastError()));
  File file(reinterpret_cast<std::intptr_t>(h), path);
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(h, &info) == 0) {
    return Result<File>::failure(windows_error::message(GetLastError()));
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return Result<File>::failure("it is a link or a junction");
  }
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0 ||
      GetFileType(h) != FILE_TYPE_DISK) {
    return Result<File>::failure("it is not a regular file");
  }
  if (info.nNumberOfLinks != 1)
    return Result<File>::failure("another name refers to the same file");
  return file;
}

std::optional<std::size_t> File::read_at(std::uint64_t offset, std::span<char> buffer) {
  // A positioned read moves the position of a synchronous handle; put it back afterwards.
  LARGE_INTEGER position{};
  if (SetFilePointerEx(native(handle_), LARGE_INTEGER{}, &position, FILE_CURRENT) == 0)
    return std::nullopt;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min(buffer.size(), kMaxPiece));
  const bool ok = ReadFile(native(handle_), buffer.data(), want, &got, &at) != 0;
  // Reading at or past the end is no error: it reads nothing.
  const bool at_end = !ok && GetLastError() == ERROR_HANDLE_EOF;
  if (SetFilePointerEx(native(handle_), position, nullptr, FILE_BEGIN) == 0) return std::nullopt;
  if (!ok && !at_end) return std::nullopt;
  return static_cast<std::size_t>(ok ? got : 0);
}

bool File::seek(std::uint64_t offset) {
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (SetFilePointerEx(native(handle_), to, nullptr, FILE_BEGIN) == 0) return false;
  written_ = flushed_ = offset;
  return true;
}

bool File::write_all(std::span<const char> bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD piece = static_cast<DWORD>(std::min(bytes.size(), kMaxPiece));
    if (WriteFile(native(handle_), bytes.data(), piece, &written, nullptr) == 0 || written == 0) {
      return false;
    }
    bytes = bytes.subspan(written);
    written_ += written;
  }
  return true;
}

std::optional<std::uint64_t> File::length() {
  LARGE_INTEGER size{};
  if (GetFileSizeEx(native(handle_), &size) == 0) return std::nullopt;
  return static_cast<std::uint64_t>(size.QuadPart);
}

bool File::sync() {
  return FlushFileBuffers(native(handle_)) != 0;
}

bool File::rename_to(const std::string& target) {
  // The name must still be this file: whoever can write the directory could have put another
  // there since. The rename then goes through the handle, so that it is this file that moves.
  // The new name is given in the system's own form of a full path, which the call takes as it is.
  BY_HANDLE_FILE_INFORMATION open_file{}, named_file{};
  if (GetFileInformationByHandle(native(handle_), &open_file) == 0) return false;
  const HANDLE named = open_handle(path_, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS);
  if (named == INVALID_HANDLE_VALUE) return false;
  const bool read = GetFileInformationByHandle(named, &named_file) != 0;
  CloseHandle(named);
  if (!read || open_file.dwVolumeSerialNumber != named_file.dwVolumeSerialNumber ||
      open_file.nFileIndexHigh != named_file.nFileIndexHigh ||
      open_file.nFileIndexLow != named_file.nFileIndexLow) {
    return false;
  }
  const auto wide = utf16::to_wide(target);
  if (!wide) return false;
  const DWORD needed = GetFullPathNameW(wide->c_str(), 0, nullptr, nullptr);
  if (needed == 0) return false;
  std::wstring full(needed, L'\0');
  const DWORD length = GetFullPathNameW(wide->c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed) return false;
  full.resize(length);
  const std::wstring name = L"\\??\\" + full;
  const std::size_t name_bytes = name.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name_bytes);
  std::copy(name.begin(), name.end(), info->FileName);
  if (SetFileInformationByHandle(native(handle_), FileRenameInfo, info,
                                 static_cast<DWORD>(buffer.size())) == 0) {
    return false;
  }
  path_ = target;
  // Make the new name durable before the call reports it done.
  FlushFileBuffers(native(handle_));
  return true;
}

void File::close() {
  if (handle_ != kClosed) {
    CloseHandle(native(handle_));
    handle_ = kClosed;
  }
}

}  // namespace keelpost::files
