/*
 * Converts text between UTF-16 and UTF-8, going through code points both ways. Encoding to UTF-8
 * joins surrogate pairs and has no failure result, while decoding from UTF-8 relies on the strict
 * decoder and returns nothing when that refuses the input. A lone surrogate therefore survives
 * to_utf8 as three bytes that from_utf8 will not take back.
 */
#include "platform/utf16.hpp"

#include "platform/utf8.hpp"

namespace keelpost::utf16 {
namespace {

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_high(char16_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low(char16_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

std::string to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (is_high(unit) && i + 1 < text.size() && is_low(text[i + 1])) {
      // Each surrogate carries ten bits of the value above 0x10000: D83D DE00 gives 0x10000 +
      // 0xF400 + 0x200 = 0x1F600.
      const char32_t cp = 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      append_utf8(out, cp);
      ++i;
    } else {
      // Unpaired surrogates land here too, encoded as if they were code points.
      append_utf8(out, unit);
    }
  }
  return out;
}

std::optional<std::u16string> from_utf8(std::string_view text) {
  const auto code_points = utf8::decode(text);
  if (!code_points) return std::nullopt;
  std::u16string out;
  out.reserve(code_points->size());
  for (const char32_t cp : *code_points) {
    // The decoder has already refused surrogates, so a single unit written here cannot be mistaken
    // for half of a pair.
    if (cp < 0x10000) {
      out += static_cast<char16_t>(cp);
    } else {
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
  }
  return out;
}

}  // namespace keelpost::utf16
