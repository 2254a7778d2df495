// ASCII rules for protocol text (header names, schemes, host names, path prefixes): only the
// ASCII letters have a case, whatever the locale, and every other byte or unit is itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

namespace keelpost::ascii {

// `c` with an ASCII capital letter made small; any other character as it is. For char,
// wchar_t and char32_t alike.
template <typename Char>
requires std::is_integral_v<Char>
constexpr Char lower(Char c) {
  return c >= Char('A') && c <= Char('Z') ? static_cast<Char>(c - Char('A') + Char('a')) : c;
}

inline std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

// Whether the two texts are equal once their ASCII letters are made small.
template <typename Char>
constexpr bool equals_ignoring_case(std::basic_string_view<Char> a,
                                    std::basic_string_view<Char> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}
inline bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return equals_ignoring_case<char>(a, b);
}
inline bool equals_ignoring_case(std::wstring_view a, std::wstring_view b) {
  return equals_ignoring_case<wchar_t>(a, b);
}

// Blanks: space, tab and the line breaks CR and LF.
constexpr bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// `text` without the blanks at either end.
constexpr std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace keelpost::ascii
