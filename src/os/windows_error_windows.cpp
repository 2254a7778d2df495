#include <windows.h>

#include <memory>
#include <string_view>

#include "os/windows_error.hpp"
#include "text/utf16_windows.hpp"

namespace keelpost::windows_error {
namespace {

struct LocalFreeDeleter {
  void operator()(wchar_t* text) const { LocalFree(text); }
};

}  // namespace

std::string message(unsigned long code) {
  wchar_t* allocated = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&allocated), 0, nullptr);
  // Held from here, so that the buffer is freed even when the conversion below throws.
  const std::unique_ptr<wchar_t, LocalFreeDeleter> text(allocated);
  if (length == 0 || !text) return "error " + std::to_string(code);
  std::wstring_view view(text.get(), length);
  while (!view.empty() && (view.back() == L'\n' || view.back() == L'\r' || view.back() == L' ' ||
                           view.back() == L'.')) {
    view.remove_suffix(1);
  }
  return utf16::to_utf8(view);
}

}  // namespace keelpost::windows_error
