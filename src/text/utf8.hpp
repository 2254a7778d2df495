// Strict UTF-8: the text the program accepts from files and command lines.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace keelpost::utf8 {

// One step through UTF-8 text: the code point that starts it and how many bytes it takes; for
// an ill-formed start, no code point and the length of its maximal ill-formed part (the
// longest start of a well-formed sequence, at least one byte), which a lenient reader replaces
// by one U+FFFD.
struct Step {
  std::optional<char32_t> code_point;
  std::size_t length = 0;
};

// The step at the start of `text`, which must not be empty.
Step decode_one(std::string_view text);

// The code points of `text`; nothing when it is not valid UTF-8 (overlong forms, surrogates
// and values past U+10FFFF included).
std::optional<std::u32string> decode(std::string_view text);

inline bool valid(std::string_view text) {
  return decode(text).has_value();
}

// Appends the UTF-8 form of one code point.
void append(std::string& out, char32_t code_point);

}  // namespace keelpost::utf8
