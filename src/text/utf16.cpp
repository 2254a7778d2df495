#include "text/utf16.hpp"

#include "text/utf8.hpp"

namespace keelpost::utf16 {
namespace {

bool is_high(char16_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low(char16_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

void append(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
  } else {
    out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
    out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
  }
}

}  // namespace

std::string to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (is_high(unit) && i + 1 < text.size() && is_low(text[i + 1])) {
      const char32_t cp = 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      utf8::append(out, cp);
      ++i;
    } else {
      // Unpaired surrogates land here too, encoded as if they were code points.
      utf8::append(out, unit);
    }
  }
  return out;
}

std::optional<std::u16string> from_utf8(std::string_view text) {
  const auto code_points = utf8::decode(text);
  if (!code_points) return std::nullopt;
  std::u16string out;
  out.reserve(code_points->size());
  for (const char32_t cp : *code_points) append(out, cp);
  return out;
}

std::u16string from_utf8_lossy(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const utf8::Step step = utf8::decode_one(text);
    append(out, step.code_point.value_or(U'\uFFFD'));
    text.remove_prefix(step.length);
  }
  return out;
}

}  // namespace keelpost::utf16
