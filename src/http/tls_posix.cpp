#include "http/tls.hpp"

namespace keelpost::http::tls {

// OpenSSL checks the chain and the host name with libcurl's defaults; nothing to add.
long ssl_options() {
  return 0;
}

}  // namespace keelpost::http::tls
