// Internal to the HTTP client: what libcurl reports about a transfer that failed, and the kind of
// error it is taken for. Only the client and its test include it; everything else sees Error.
#pragma once

#include <optional>
#include <string>

#include "http/error.hpp"

namespace keelpost::http {

// What libcurl reports about a transfer that failed, gathered by the client when it ends.
struct CurlFailure {
  int code = 0;         // the CURLcode
  std::string message;  // its error buffer, or else the text of the code
  bool via_proxy = false;
  // Whether the connection (through any proxy's tunnel, TLS included) was made.
  bool connected = false;
  long proxy_status = 0;  // CURLINFO_HTTP_CONNECTCODE: the proxy's answer to CONNECT, 0 for none
  // CURLINFO_SSL_VERIFYRESULT, where the TLS library reports it (OpenSSL): its verdict on the
  // certificate chain. Nothing where it does not (Schannel).
  std::optional<long> verify_result;
};

// The kind of error that a failed libcurl transfer is.
Error classify(const CurlFailure& failure);

}  // namespace keelpost::http
