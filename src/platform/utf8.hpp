// Strict UTF-8: the text the program accepts from files and command lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace keelpost::utf8 {

// The code points of `text`; nothing when it is not valid UTF-8 (overlong forms, surrogates
// and values past U+10FFFF included).
std::optional<std::u32string> decode(std::string_view text);

inline bool valid(std::string_view text) {
  return decode(text).has_value();
}

// Appends the UTF-8 form of one code point.
void append(std::string& out, char32_t code_point);

}  // namespace keelpost::utf8
