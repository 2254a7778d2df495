// The file system on Windows: names converted to UTF-16 at this boundary, times taken from the
// file's own UTC FILETIME (the C runtime's stat shifts them by daylight saving time on some
// systems), one HANDLE per open file.
#include <windows.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "os/files.hpp"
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

// Error texts from the system's message table, so that a stop's diagnostic names the real cause.
class WindowsCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "windows"; }
  std::string message(int code) const override {
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (length == 0 || text == nullptr) return "error " + std::to_string(code);
    std::wstring_view view(text, length);
    while (!view.empty() && (view.back() == L'\n' || view.back() == L'\r' || view.back() == L' ' ||
                             view.back() == L'.')) {
      view.remove_suffix(1);
    }
    std::string message = utf16::to_utf8(view);
    LocalFree(text);
    return message;
  }
};

const std::error_category& windows_category() {
  static const WindowsCategory category;
  return category;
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
  result.is_directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  result.last_write =
      windows_path::from_filetime((std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                  info.ftLastWriteTime.dwLowDateTime);
  return result;
}

std::optional<std::string> read_whole(const std::string& path) {
  // Without FILE_FLAG_BACKUP_SEMANTICS a directory cannot be opened, so it reads as a failure.
  const HANDLE h = open_handle(path, GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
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

bool rename_replace(const std::string& from, const std::string& to) {
  const auto wide_from = utf16::to_wide(from);
  const auto wide_to = utf16::to_wide(to);
  if (!wide_from || !wide_to) return false;
  // Write-through: the call returns once the new name is on disk, not only in the cache.
  return MoveFileExW(wide_from->c_str(), wide_to->c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

std::string current_directory() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (length == 0) {
      throw std::system_error(static_cast<int>(GetLastError()), windows_category(),
                              "GetCurrentDirectoryW");
    }
    // Too small a buffer gives the size needed, terminator included; the directory may also
    // have changed in between, hence the loop.
    if (length < buffer.size()) return utf16::to_utf8(std::wstring_view(buffer.data(), length));
    buffer.resize(length);
  }
}

std::optional<std::string> final_component(const std::string& path) {
  return windows_path::final_component(path);
}

std::optional<File> File::create(const std::string& path) {
  const HANDLE h =
      open_handle(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  return File(reinterpret_cast<std::intptr_t>(h));
}

std::optional<File> File::open_append(const std::string& path) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end of the file, wherever
  // the file position stands, so existing content can never be overwritten.
  const HANDLE h =
      open_handle(path, FILE_GENERIC_READ | FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  return File(reinterpret_cast<std::intptr_t>(h));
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

bool File::sync() {
  return FlushFileBuffers(native(handle_)) != 0;
}

void File::close() {
  if (handle_ != kClosed) {
    CloseHandle(native(handle_));
    handle_ = kClosed;
  }
}

}  // namespace keelpost::files
