// The conversions of text/utf16.hpp for the wide strings of the Windows API, where wchar_t is a
// UTF-16 code unit. For Windows code only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "text/utf16.hpp"

namespace keelpost::utf16 {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "wchar_t holds UTF-16 only on Windows");

inline std::string to_utf8(std::wstring_view text) {
  return to_utf8(std::u16string(text.begin(), text.end()));
}

inline std::optional<std::wstring> to_wide(std::string_view text) {
  const auto converted = from_utf8(text);
  if (!converted) return std::nullopt;
  return std::wstring(converted->begin(), converted->end());
}

inline std::wstring to_wide_lossy(std::string_view text) {
  const std::u16string converted = from_utf8_lossy(text);
  return std::wstring(converted.begin(), converted.end());
}

}  // namespace keelpost::utf16
