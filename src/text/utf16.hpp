// UTF-16, the encoding of Windows' names and command lines, to and from the UTF-8 the program
// carries: the one converter between them. Written on char16_t so that the rules are checked on
// every build machine; text/utf16_windows.hpp gives the same for the Windows API's wide strings.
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

}  // namespace keelpost::utf16
