// How each kind of error reads in a diagnostic.
#include "http/error.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

namespace keelpost::http {
namespace {

TEST(Describe, EachKindSaysWhatHappenedAndAddsLibcurlsText) {
  struct Case {
    ErrorKind kind;
    std::string message;  // libcurl's text, the URL of an insecure redirect, or schemes
    std::uint16_t proxy_status;
    std::string text;
    std::uint64_t limit = 0;  // of a limit reached: redirects, or seconds
  };
  const Case cases[] = {
      {ErrorKind::InvalidUrl, "", 0, "it is not a valid http or https URL"},
      {ErrorKind::NameNotResolved, "", 0, "the server's host name could not be resolved"},
      {ErrorKind::ConnectionFailed, "", 0,
       "the server refused the connection or could not be reached"},
      {ErrorKind::CertificateUntrusted, "SSL certificate problem: certificate has expired", 0,
       "the server's certificate is not trusted (SSL certificate problem: certificate has "
       "expired)"},
      {ErrorKind::CertificateNameMismatch, "", 0,
       "the server's certificate is not valid for its host name"},
      {ErrorKind::CertificateRejected, "", 0, "the server's certificate was rejected"},
      {ErrorKind::TlsHandshakeFailed, "", 0, "the TLS handshake with the server failed"},
      {ErrorKind::ProxyFailed, "", 0,
       "the proxy could not be reached or could not connect to the server"},
      {ErrorKind::ProxyFailed, "", 407, "the proxy requires authentication: it answered 407"},
      {ErrorKind::ProxyFailed, "", 403,
       "the proxy refused to connect to the server: it answered 403"},
      // The scheme's name stands in for libcurl's text.
      {ErrorKind::ProxySignInRefused, "NTLM", 407,
       "the proxy refused the sign-in (NTLM): it answered 407"},
      // The schemes offered stand in for libcurl's text.
      {ErrorKind::ProxySignInNeeded, "NTLM", 407,
       "the proxy requires a sign-in with NTLM, and the proxy address holds no user name and "
       "password to give it (http://user:password@host:port): it answered 407"},
      {ErrorKind::ProxySignInNeeded, "", 407,
       "the proxy requires a sign-in and offers none of Negotiate, NTLM, Digest or Basic: it "
       "answered 407"},
      {ErrorKind::TooManyRedirects, "", 0, "the server redirected more than 9 times", 9},
      // The URL stands in for libcurl's text, which is not added.
      {ErrorKind::InsecureRedirect, "http://updates.example/p", 0,
       "the server redirected to 'http://updates.example/p', which is not encrypted"},
      {ErrorKind::InvalidAnswer, "", 0, "the server's answer is not valid HTTP/1.1"},
      {ErrorKind::Cut, "Recv failure: Connection reset by peer", 0,
       "the connection broke before the whole answer arrived (Recv failure: Connection reset "
       "by peer)"},
      {ErrorKind::Stalled, "", 0, "nothing arrived from the server for 300 seconds", 300},
      {ErrorKind::Stalled, "", 0, "nothing arrived from the server for 1 second", 1},
      {ErrorKind::RequestTooLarge, "1048600 bytes", 0,
       "the URL is too long for a request (1048600 bytes)"},
      {ErrorKind::TimeLimitReached, "2 seconds", 0,
       "the answer did not arrive whole within the time allowed (2 seconds)"},
      {ErrorKind::ClientNotBuilt, "", 0, "the HTTP client could not be built"},
      {ErrorKind::Other, "Out of memory", 0, "the request failed (Out of memory)"},
  };
  std::set<ErrorKind> described;
  for (const Case& c : cases) {
    EXPECT_EQ(describe(Error{c.kind, 0, c.message, c.proxy_status, c.limit}), c.text);
    described.insert(c.kind);
  }
  // A kind added later needs its row here.
  for (int k = 0; k <= static_cast<int>(ErrorKind::Other); ++k) {
    EXPECT_TRUE(described.contains(static_cast<ErrorKind>(k))) << "kind " << k;
  }
}

}  // namespace
}  // namespace keelpost::http
