#include "http/error.hpp"

#include <curl/curl.h>

#include "http/client.hpp"

namespace keelpost::http {
namespace {

// OpenSSL's verification results X509_V_OK and X509_V_ERR_UNSPECIFIED.
constexpr long kX509Ok = 0;
constexpr long kX509Unspecified = 1;

std::string seconds(long count) {
  return std::to_string(count) + (count == 1 ? " second" : " seconds");
}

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

std::string describe(const Error& error) {
  std::string text;
  switch (error.kind) {
    case ErrorKind::InvalidUrl:
      text = "it is not a valid http or https URL";
      break;
    case ErrorKind::NameNotResolved:
      text = "the server's host name could not be resolved";
      break;
    case ErrorKind::ConnectionFailed:
      text = "the server refused the connection or could not be reached";
      break;
    case ErrorKind::CertificateUntrusted:
      text = "the server's certificate is not trusted";
      break;
    case ErrorKind::CertificateNameMismatch:
      text = "the server's certificate is not valid for its host name";
      break;
    case ErrorKind::CertificateRejected:
      text = "the server's certificate was rejected";
      break;
    case ErrorKind::TlsHandshakeFailed:
      text = "the TLS handshake with the server failed";
      break;
    case ErrorKind::ProxyFailed:
      if (error.proxy_status == 407) {
        text = "the proxy requires authentication: it answered 407";
      } else if (error.proxy_status != 0) {
        text = "the proxy refused to connect to the server: it answered " +
               std::to_string(error.proxy_status);
      } else {
        text = "the proxy could not be reached or could not connect to the server";
      }
      break;
    case ErrorKind::ProxySignInRefused:
      // The message is the scheme's name; libcurl's text would only repeat the status.
      return "the proxy refused the sign-in (" + error.message + "): it answered " +
             std::to_string(error.proxy_status);
    case ErrorKind::TooManyRedirects:
      text = "the server redirected more than " + std::to_string(kRedirectLimit) + " times";
      break;
    case ErrorKind::InsecureRedirect:
      // The message is the unencrypted URL, not libcurl's.
      return "the server redirected to '" + error.message + "', which is not encrypted";
    case ErrorKind::InvalidAnswer:
      text = "the server's answer is not valid HTTP/1.1";
      break;
    case ErrorKind::Cut:
      text = "the connection broke before the whole answer arrived";
      break;
    case ErrorKind::Stalled:
      text = "nothing arrived from the server for " + seconds(KEELPOST_STALL_SECONDS);
      break;
    case ErrorKind::ClientNotBuilt:
      text = "the HTTP client could not be built";
      break;
    case ErrorKind::Other:
      text = "the request failed";
      break;
  }
  if (!error.message.empty()) text += " (" + error.message + ")";
  return text;
}

}  // namespace keelpost::http
