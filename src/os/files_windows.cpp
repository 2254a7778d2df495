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

bool is_directory(const std::string& path) {
  const auto wide = utf16::to_wide(path);
  if (!wide) return false;
  const DWORD attributes = GetFileAttributesW(wide->c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Whether `path` names, without following a link, the file open as `handle`.
bool names(const std::string& path, HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION open_file{}, named_file{};
  if (GetFileInformationByHandle(handle, &open_file) == 0) return false;
  const HANDLE named = open_handle(path, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS);
  if (named == INVALID_HANDLE_VALUE) return false;
  const bool read = GetFileInformationByHandle(named, &named_file) != 0;
  CloseHandle(named);
  return read && open_file.dwVolumeSerialNumber == named_file.dwVolumeSerialNumber &&
         open_file.nFileIndexHigh == named_file.nFileIndexHigh &&
         open_file.nFileIndexLow == named_file.nFileIndexLow;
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

Expected<std::string, ReadFailure> read_whole(const std::string& path, std::uint64_t limit) {
  const auto fail = [](ReadFailure::Kind kind, std::string system = {}) {
    return Unexpected(ReadFailure{kind, std::move(system)});
  };
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link or junction itself, which is then refused; without
  // FILE_FLAG_BACKUP_SEMANTICS a directory cannot be opened, so it reads as no regular file.
  const HANDLE h = open_handle(path, GENERIC_READ, kShareAll, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED && is_directory(path)) {
      return fail(ReadFailure::Kind::NotRegular);
    }
    return fail(ReadFailure::Kind::Unreadable, windows_error::message(error));
  }
  struct Closer {
    HANDLE h;
    ~Closer() { CloseHandle(h); }
  } closer{h};
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(h, &info) == 0) {
    return fail(ReadFailure::Kind::Unreadable, windows_error::message(GetLastError()));
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return fail(ReadFailure::Kind::Link);
  }
  // Only a file on disk: a pipe or a device of that name could keep the read going for ever.
  if (GetFileType(h) != FILE_TYPE_DISK) return fail(ReadFailure::Kind::NotRegular);
  const std::uint64_t length = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  if (length > limit) return fail(ReadFailure::Kind::TooLarge);
  std::string content;
  std::vector<char> buffer(65536);
  for (;;) {
    DWORD got = 0;
    if (ReadFile(h, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) == 0) {
      return fail(ReadFailure::Kind::Unreadable, windows_error::message(GetLastError()));
    }
    if (got == 0) break;
    if (content.size() + got > limit) return fail(ReadFailure::Kind::TooLarge);
    content.append(buffer.data(), got);
  }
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
    if (length == 0) return failure(windows_error::message(GetLastError()));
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
  if (h == INVALID_HANDLE_VALUE) return failure(windows_error::message(GetLastError()));
  return File(reinterpret_cast<std::intptr_t>(h), path);
}

Result<File> File::open_present(const std::string& path, Use use) {
  return open_present_at(kClosed, path, path, use);
}

Result<File> File::open_present_at(NativeHandle, const std::string&, const std::string& path,
                                   Use use) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end of the file, wherever
  // the file position stands, so existing content can never be overwritten. To complete it, no
  // sharing: the open fails while anyone else has a handle to it, and nobody can open one while
  // this run holds it. The reparse-point flag opens a link or junction itself, which the checks
  // below then refuse. Only to compare it, any sharing will do: nothing of it is used but to
  // tell whether the answer starts with it. DELETE: the file may be renamed through this handle.
  const bool complete = use == Use::Complete;
  const HANDLE h = open_handle(path, FILE_GENERIC_READ | DELETE | (complete ? FILE_APPEND_DATA : 0),
                               complete ? 0 : kShareAll, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
  if (h == INVALID_HANDLE_VALUE) return failure(windows_error::message(GetLastError()));
  File file(reinterpret_cast<std::intptr_t>(h), path);
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(h, &info) == 0) {
    return failure(windows_error::message(GetLastError()));
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return failure("it is a link or a junction");
  }
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0 ||
      GetFileType(h) != FILE_TYPE_DISK) {
    return failure("it is not a regular file");
  }
  if (info.nNumberOfLinks != 1) return failure("another name refers to the same file");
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
  return move(kClosed, target, target);
}

bool File::rename_to(const Directory& into, std::string_view name) {
  return move(into.handle_, name, into.path_of(name));
}

bool File::move(NativeHandle, std::string_view, const std::string& target) {
  // The name must still be this file: whoever can write the directory could have put another
  // there since. The rename then goes through the handle, so that it is this file that moves.
  // The new name is given in the system's own form of a full path, which the call takes as it is.
  if (!names(path_, native(handle_))) return false;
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
  // Windows moves the file the handle refers to; a system that renames by name (Wine) may have
  // moved another. What the rename put there is removed again if it is not this file.
  if (!names(target, native(handle_))) {
    if (const auto moved = utf16::to_wide(target)) DeleteFileW(moved->c_str());
    return false;
  }
  path_ = target;
  // Make the new name durable before the call reports it done.
  FlushFileBuffers(native(handle_));
  return true;
}

bool File::link_to(const Directory& into, std::string_view name) {
  // As for a rename: the old name must still be this file, and the new one must be it after.
  if (!names(path_, native(handle_))) return false;
  const std::string target = into.path_of(name);
  const auto wide_target = utf16::to_wide(target);
  const auto wide_source = utf16::to_wide(path_);
  if (!wide_target || !wide_source) return false;
  if (CreateHardLinkW(wide_target->c_str(), wide_source->c_str(), nullptr) == 0) return false;
  if (!names(target, native(handle_))) {
    DeleteFileW(wide_target->c_str());
    return false;
  }
  return true;
}

void File::adopt_directory(NativeHandle, const std::string& name) {
  name_ = name;
}

void File::close() {
  if (handle_ != kClosed) {
    CloseHandle(native(handle_));
    handle_ = kClosed;
  }
}

// --- Directory ------------------------------------------------------------------------------

Result<Directory> Directory::open(const std::string& path) {
  // Held without FILE_SHARE_DELETE, the directory can be neither renamed nor removed while the
  // run works in it, so the paths below it keep meaning this directory. The reparse-point flag
  // opens a link or junction itself, which is refused.
  const HANDLE h =
      open_handle(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  if (h == INVALID_HANDLE_VALUE) {
    return failure(windows_error::message(GetLastError()));
  }
  Directory directory(reinterpret_cast<std::intptr_t>(h), path);
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(h, &info) == 0) {
    return failure(windows_error::message(GetLastError()));
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return failure("it is a link or a junction");
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return failure("it is not a directory");
  }
  return directory;
}

Directory::~Directory() {
  if (handle_ != kClosed) CloseHandle(native(handle_));
}

Expected<std::string, ReadFailure> Directory::read_whole(std::string_view name,
                                                         std::uint64_t limit) const {
  return files::read_whole(path_of(name), limit);
}

Result<File> Directory::create_new(std::string_view name) const {
  return File::create_new(path_of(name));
}

Result<File> Directory::open_present(std::string_view name, File::Use use) const {
  return File::open_present(path_of(name), use);
}

bool Directory::remove(std::string_view name) const {
  return remove_file(path_of(name));
}

}  // namespace keelpost::files
