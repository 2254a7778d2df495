// Domain-to-ASCII through Windows' IdnToAscii (normaliz), which maps after UTS #46. Windows gives
// no switch for the bidi and joiner checks or the hyphen rules, so its answer can differ from
// ICU's for unusual domains; ordinary host names come out the same.
#include <windows.h>

#include <string>

#include "platform/url.hpp"

namespace keelpost::url::detail {

std::optional<std::string> uts46_to_ascii(std::string_view utf8_domain) {
  if (utf8_domain.empty() || utf8_domain.size() > 0x10000) return std::nullopt;
  const int source_length = static_cast<int>(utf8_domain.size());
  const int wide_length =
      MultiByteToWideChar(CP_UTF8, 0, utf8_domain.data(), source_length, nullptr, 0);
  if (wide_length <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(wide_length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8_domain.data(), source_length, wide.data(), wide_length);
  const int ascii_length = IdnToAscii(IDN_ALLOW_UNASSIGNED, wide.data(), wide_length, nullptr, 0);
  if (ascii_length <= 0) return std::nullopt;
  std::wstring ascii(static_cast<std::size_t>(ascii_length), L'\0');
  if (IdnToAscii(IDN_ALLOW_UNASSIGNED, wide.data(), wide_length, ascii.data(), ascii_length) <= 0) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(ascii.size());
  for (wchar_t c : ascii) {
    if (c >= 0x80) return std::nullopt;
    out += static_cast<char>(c >= L'A' && c <= L'Z' ? c + (L'a' - L'A') : c);
  }
  return out;
}

}  // namespace keelpost::url::detail
