// UTF-16, the encoding of Windows' names and command lines, to and from the UTF-8 the program
// carries. Written on char16_t so that the rules are checked on every build machine.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace keelpost::utf16 {

// UTF-16 to UTF-8. An unpaired surrogate is written as its own three-byte sequence (as WTF-8
// does) rather than replaced: the result then fails every strict UTF-8 check, so text that was
// not valid stays recognisably invalid, and the valid parts around it keep their bytes.
std::string to_utf8(std::u16string_view text);

// UTF-8 to UTF-16; nothing when `text` is not valid UTF-8.
std::optional<std::u16string> from_utf8(std::string_view text);

// UTF-8 to UTF-16 for showing text: each ill-formed part (a stray byte, a cut sequence)
// becomes one U+FFFD, so it shows as one replacement character rather than as garbage, and
// the text around it keeps its characters.
std::u16string from_utf8_lossy(std::string_view text);

#ifdef _WIN32
// The same for the wide strings of the Windows API, where wchar_t is a UTF-16 code unit.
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
#endif

}  // namespace keelpost::utf16
