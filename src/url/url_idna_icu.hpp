// What both builds ask of ICU's UTS #46 C API (uidna_openUTS46, uidna_nameToASCII_UTF8): the
// options the WHATWG URL Standard sets when beStrict is false, which errors to ignore, and the
// call with one retry on a short buffer. The POSIX build gets ICU from its headers, the Windows
// build from the system's icu.dll without headers, hence plain numbers here; the POSIX file
// checks them against ICU's own names at compile time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace keelpost::url::detail::icu_idna {

// UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
// UIDNA_NONTRANSITIONAL_TO_UNICODE. No UIDNA_USE_STD3_RULES: the URL parser checks forbidden code
// points itself.
inline constexpr std::uint32_t kOptions = 0x4 | 0x8 | 0x10 | 0x20;

// CheckHyphens and VerifyDnsLength are off, so these outcomes do not make a domain invalid:
// UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
// UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4.
inline constexpr std::uint32_t kIgnoredErrors = 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x20;

// U_BUFFER_OVERFLOW_ERROR; any other status above zero is a failure, below zero a warning.
inline constexpr int kBufferOverflow = 15;

// `convert(dest, capacity, errors, status)` wraps uidna_nameToASCII_UTF8 on the caller's UIDNA:
// it returns the length written (or needed) and sets the info's error bits and the status.
template <typename Convert>
std::optional<std::string> name_to_ascii(std::string_view utf8_domain, Convert convert) {
  if (utf8_domain.size() > INT32_MAX / 4) return std::nullopt;
  std::string out(utf8_domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::uint32_t errors = 0;
    int status = 0;
    const std::int32_t written =
        convert(out.data(), static_cast<std::int32_t>(out.size()), errors, status);
    if (status == kBufferOverflow && written > 0) {
      out.assign(static_cast<std::size_t>(written), '\0');
      continue;
    }
    if (status > 0 || written < 0 || (errors & ~kIgnoredErrors) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(written));
    return out;
  }
  return std::nullopt;
}

}  // namespace keelpost::url::detail::icu_idna
