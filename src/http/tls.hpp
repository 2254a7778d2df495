// What the platform's TLS provider is told beyond the settings that every platform shares.
#pragma once

namespace keelpost::http::tls {

// libcurl's SSL option bits (CURLOPT_SSL_OPTIONS) for this platform's TLS provider.
long ssl_options();

}  // namespace keelpost::http::tls
