// Domain-to-ASCII through ICU's UTS #46 implementation, with the options and error handling of
// url_idna_icu.hpp.
#include <unicode/uidna.h>

#include <memory>
#include <string>

#include "url/url.hpp"
#include "url/url_idna_icu.hpp"

namespace keelpost::url {

namespace detail {

namespace {

static_assert(icu_idna::kOptions ==
              (UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
               UIDNA_NONTRANSITIONAL_TO_UNICODE));
static_assert(icu_idna::kIgnoredErrors ==
              (UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
               UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
               UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4));
static_assert(icu_idna::kBufferOverflow == U_BUFFER_OVERFLOW_ERROR);

struct IdnaCloser {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

const UIDNA* uts46() {
  // Built once: the tables are immutable, and ICU allows concurrent use of one UIDNA.
  static const std::unique_ptr<UIDNA, IdnaCloser> instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(icu_idna::kOptions, &status);
    return std::unique_ptr<UIDNA, IdnaCloser>(U_SUCCESS(status) ? idna : nullptr);
  }();
  return instance.get();
}

}  // namespace

std::optional<std::string> uts46_to_ascii(std::string_view utf8_domain) {
  const UIDNA* idna = uts46();
  if (idna == nullptr) return std::nullopt;
  return icu_idna::name_to_ascii(
      utf8_domain, [&](char* dest, int32_t capacity, uint32_t& errors, int& status) {
        UErrorCode code = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const int32_t written = uidna_nameToASCII_UTF8(idna, utf8_domain.data(),
                                                       static_cast<int32_t>(utf8_domain.size()),
                                                       dest, capacity, &info, &code);
        errors = info.errors;
        status = code;
        return written;
      });
}

}  // namespace detail

bool domain_to_ascii_is_uts46() {
  return detail::uts46() != nullptr;
}

}  // namespace keelpost::url
