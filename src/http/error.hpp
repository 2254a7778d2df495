// What went wrong with a request, as a value: the client returns it in place of a response or of
// a body's next chunk, and its caller decides what it means.
#pragma once

#include <cstdint>
#include <string>

namespace keelpost::http {

enum class ErrorKind {
  InvalidUrl,               // no valid http or https URL
  NameNotResolved,          // the server's host name could not be resolved
  ConnectionFailed,         // the server refused the connection or could not be reached
  CertificateUntrusted,     // the server's certificate does not chain to a trusted root
  CertificateNameMismatch,  // the server's certificate is not for the host name asked for
  CertificateRejected,      // refused, and the TLS library does not say which of the two
  TlsHandshakeFailed,       // no TLS 1.2 session could be agreed
  ProxyFailed,              // the proxy could not be reached or would not open the tunnel
  ProxySignInRefused,       // the proxy answered 407 to the sign-in sent; message: its scheme
  ProxySignInNeeded,        // the proxy answered 407 and offers no scheme that can be used
                            // without credentials, which the address lacks; message: the
                            // schemes offered, strongest first, or empty for none known
  TooManyRedirects,         // more redirects than the client follows; limit: how many it does
  InsecureRedirect,         // a redirect from https to http, which is never followed
  InvalidAnswer,            // what came back is no HTTP/1.1 answer
  Cut,                      // the connection broke before the whole answer arrived
  Stalled,                  // nothing arrived for the stall limit; limit: its seconds
  RequestTooLarge,          // the URL is too long for a request; message: its length
  TimeLimitReached,         // not over within the time the caller allowed; message: that time
  ClientNotBuilt,           // the client could not be set up for the request
  Other,
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  int curl_code = 0;  // libcurl's CURLcode; 0 when the client itself found the fault
  // libcurl's own explanation (may be empty); for an insecure redirect, the http URL that the
  // server pointed to, without credentials or fragment; for a refused sign-in, its scheme; for a
  // sign-in needed, the schemes offered.
  std::string message;
  std::uint16_t proxy_status = 0;  // the proxy's answer to CONNECT, when it refused with one
  // For too many redirects, the redirects that the client follows; for a stall, its limit in
  // seconds.
  std::uint64_t limit = 0;
};

// One line of English that says what happened and so what to look at, for a diagnostic:
// "the server's certificate is not trusted (SSL certificate problem: ...)". libcurl's own text
// follows in parentheses when there is one.
std::string describe(const Error& error);

}  // namespace keelpost::http
