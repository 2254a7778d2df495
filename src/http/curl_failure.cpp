#include "http/curl_failure.hpp"

#include <curl/curl.h>

namespace keelpost::http {
namespace {

// OpenSSL's verification results X509_V_OK and X509_V_ERR_UNSPECIFIED.
constexpr long kX509Ok = 0;
constexpr long kX509Unspecified = 1;

}  // namespace

Error classify(const CurlFailure& failure) {
  Error error{ErrorKind::Other, failure.code, failure.message, 0};
  const int code = failure.code;
  // A proxy that answered CONNECT with anything but success refused the tunnel, whatever
  // libcurl calls the end of it.
  if (failure.via_proxy && failure.proxy_status != 0 &&
      (failure.proxy_status < 200 || failure.proxy_status > 299)) {
    error.kind = ErrorKind::ProxyFailed;
    error.proxy_status = static_cast<std::uint16_t>(failure.proxy_status);
    return error;
  }
  switch (code) {
    case CURLE_URL_MALFORMAT:
      error.kind = ErrorKind::InvalidUrl;
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
      // The client passes libcurl only http and https URLs: once the request is on its way,
      // this is the answer's protocol (an HTTP/0.9 answer, say).
      if (failure.connected) error.kind = ErrorKind::InvalidAnswer;
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
      error.kind = ErrorKind::NameNotResolved;
      break;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      error.kind = ErrorKind::ProxyFailed;
      break;
    case CURLE_COULDNT_CONNECT:
      // Through a proxy, the only connection libcurl makes is the one to the proxy.
      error.kind = failure.via_proxy ? ErrorKind::ProxyFailed : ErrorKind::ConnectionFailed;
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
      if (!failure.verify_result || *failure.verify_result == kX509Ok) {
        error.kind = ErrorKind::CertificateRejected;
      } else if (*failure.verify_result == kX509Unspecified) {
        // libcurl sets this before the handshake and replaces it with OpenSSL's verdict on
        // the chain only when that fails or after its own host name check passed: still there,
        // the chain was trusted and the name did not match.
        error.kind = ErrorKind::CertificateNameMismatch;
      } else {
        error.kind = ErrorKind::CertificateUntrusted;
      }
      break;
    case CURLE_SSL_ISSUER_ERROR:
      error.kind = ErrorKind::CertificateUntrusted;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CERTPROBLEM:
      error.kind = ErrorKind::TlsHandshakeFailed;
      break;
    case CURLE_TOO_MANY_REDIRECTS:
      error.kind = ErrorKind::TooManyRedirects;
      break;
    case CURLE_WEIRD_SERVER_REPLY:
      error.kind = ErrorKind::InvalidAnswer;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      error.kind = ErrorKind::Stalled;
      break;
    case CURLE_FAILED_INIT:
      error.kind = ErrorKind::ClientNotBuilt;
      break;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      // Before the tunnel stood, a broken connection is the proxy's doing.
      error.kind =
          failure.via_proxy && !failure.connected ? ErrorKind::ProxyFailed : ErrorKind::Cut;
      break;
    default:
      break;
  }
  return error;
}

}  // namespace keelpost::http
