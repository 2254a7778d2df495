#include "http/error.hpp"

namespace keelpost::http {
namespace {

std::string seconds(std::uint64_t count) {
  return std::to_string(count) + (count == 1 ? " second" : " seconds");
}

}  // namespace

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
    case ErrorKind::ProxySignInNeeded:
      // What the proxy offers and what it takes to give it, rather than libcurl's text.
      if (error.message.empty()) {
        return "the proxy requires a sign-in and offers none of Negotiate, NTLM, Digest or "
               "Basic: it answered " +
               std::to_string(error.proxy_status);
      }
      return "the proxy requires a sign-in with " + error.message +
             ", and the proxy address holds no user name and password to give it "
             "(http://user:password@host:port): it answered " +
             std::to_string(error.proxy_status);
    case ErrorKind::TooManyRedirects:
      text = "the server redirected more than " + std::to_string(error.limit) + " times";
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
      text = "nothing arrived from the server for " + seconds(error.limit);
      break;
    case ErrorKind::RequestTooLarge:
      text = "the URL is too long for a request";
      break;
    case ErrorKind::TimeLimitReached:
      text = "the answer did not arrive whole within the time allowed";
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
