#include <curl/curl.h>

#include "http/tls.hpp"

namespace keelpost::http::tls {

// Schannel checks revocation; as best effort, so that a revocation server out of reach (behind
// a corporate proxy, say) does not fail every request, while a revoked certificate still does.
long ssl_options() {
  return long{CURLSSLOPT_REVOKE_BEST_EFFORT};
}

}  // namespace keelpost::http::tls
