// Domain-to-ASCII on Windows. Windows 10 1903 and later ship ICU as icu.dll: its UTS #46 ToASCII
// is the one the POSIX build uses, so it is loaded at run time and preferred. Without it (older
// Windows, Wine) IdnToAscii stands in. That follows IDNA2003, so "faß" becomes "fass" where
// UTS #46 gives "xn--fa-hia", and Wine's passes "xn--" labels through unchecked, so those are
// checked here by a round trip through IdnToUnicode.
#include <windows.h>

#include <cstdint>
#include <string>

#include "text/ascii.hpp"
#include "text/utf16_windows.hpp"
#include "url/url.hpp"
#include "url/url_idna_icu.hpp"

namespace keelpost::url {

namespace detail {

namespace {

// The few declarations of ICU's C API this needs: MinGW has no ICU headers. icu.dll exports
// them without a version suffix; UErrorCode is a C enum, so an int.
struct UIDNA;
struct UIDNAInfo {
  std::int16_t size;
  std::int8_t is_transitional_different;  // UBool
  std::int8_t reserved_b3;
  std::uint32_t errors;
  std::int32_t reserved_i2;
  std::int32_t reserved_i3;
};
static_assert(sizeof(UIDNAInfo) == 16);
using OpenUts46 = UIDNA* (*)(std::uint32_t options, int* status);
using NameToAsciiUtf8 = std::int32_t (*)(const UIDNA* idna, const char* name, std::int32_t length,
                                         char* dest, std::int32_t capacity, UIDNAInfo* info,
                                         int* status);

struct SystemIcu {
  NameToAsciiUtf8 name_to_ascii = nullptr;
  const UIDNA* idna = nullptr;
};

template <typename Function>
Function lookup(HMODULE module, const char* name) {
  // Through void (*)(), which GCC accepts as a cast to any function type.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// Loaded once and kept for the life of the process, as is the immutable UIDNA, which ICU allows
// to be used from several threads. Only System32 is searched, so no icu.dll placed beside the
// program or in the current directory is picked up.
const SystemIcu& system_icu() {
  static const SystemIcu icu = [] {
    SystemIcu found;
    HMODULE module = LoadLibraryExW(L"icu.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) return found;
    const auto open = lookup<OpenUts46>(module, "uidna_openUTS46");
    const auto name_to_ascii = lookup<NameToAsciiUtf8>(module, "uidna_nameToASCII_UTF8");
    if (open == nullptr || name_to_ascii == nullptr) {
      FreeLibrary(module);
      return found;
    }
    int status = 0;
    UIDNA* idna = open(icu_idna::kOptions, &status);
    if (status > 0 || idna == nullptr) {
      FreeLibrary(module);
      return found;
    }
    found.name_to_ascii = name_to_ascii;
    found.idna = idna;
    return found;
  }();
  return icu;
}

// IdnToAscii or IdnToUnicode without IDN_ALLOW_UNASSIGNED, since unassigned code points make a
// domain invalid.
template <typename Convert>
std::optional<std::wstring> idn_convert(Convert convert, std::wstring_view in) {
  if (in.empty()) return std::nullopt;
  const int in_length = static_cast<int>(in.size());
  const int out_length = convert(0, in.data(), in_length, nullptr, 0);
  if (out_length <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(out_length), L'\0');
  if (convert(0, in.data(), in_length, out.data(), out_length) <= 0) return std::nullopt;
  return out;
}

// An "xn--" label that IdnToAscii let through is valid only when it decodes to something other
// than itself and encodes back to the same label: this rejects bad punycode ("xn--"), and
// labels whose decoded form IdnToAscii would not produce (not NFC, not mapped, disallowed).
bool valid_ace_label(std::wstring_view label) {
  const auto decoded = idn_convert(IdnToUnicode, label);
  if (!decoded || decoded->empty() || ascii::equals_ignoring_case(*decoded, label)) return false;
  const auto encoded = idn_convert(IdnToAscii, *decoded);
  return encoded && ascii::equals_ignoring_case(*encoded, label);
}

std::optional<std::string> idn_to_ascii(std::string_view utf8_domain) {
  // The calls take an int length, which no domain comes near; text that is not UTF-8 is no domain.
  if (utf8_domain.empty() || utf8_domain.size() > 0x10000) return std::nullopt;
  const auto wide = utf16::to_wide(utf8_domain);
  if (!wide) return std::nullopt;
  auto ascii = idn_convert(IdnToAscii, *wide);
  if (!ascii) return std::nullopt;
  // Lower case first, as UTS #46 maps before it decodes: Wine's IdnToUnicode does not take
  // "XN--BCHER-KVA" for the "xn--bcher-kva" it is.
  std::string out;
  out.reserve(ascii->size());
  for (wchar_t& c : *ascii) {
    if (c >= 0x80) return std::nullopt;
    if (c >= L'A' && c <= L'Z') c += L'a' - L'A';
    out += static_cast<char>(c);
  }
  std::wstring_view rest = *ascii;
  while (true) {
    const std::size_t dot = rest.find(L'.');
    const std::wstring_view label = rest.substr(0, dot);
    if (label.starts_with(L"xn--") && !valid_ace_label(label)) return std::nullopt;
    if (dot == std::wstring_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace

std::optional<std::string> uts46_to_ascii(std::string_view utf8_domain) {
  const SystemIcu& icu = system_icu();
  if (icu.idna == nullptr) return idn_to_ascii(utf8_domain);
  return icu_idna::name_to_ascii(
      utf8_domain, [&](char* dest, std::int32_t capacity, std::uint32_t& errors, int& status) {
        UIDNAInfo info{sizeof(UIDNAInfo), 0, 0, 0, 0, 0};
        const std::int32_t written = icu.name_to_ascii(
            icu.idna, utf8_domain.data(), static_cast<std::int32_t>(utf8_domain.size()), dest,
            capacity, &info, &status);
        errors = info.errors;
        return written;
      });
}

}  // namespace detail

bool domain_to_ascii_is_uts46() {
  return detail::system_icu().idna != nullptr;
}

}  // namespace keelpost::url
