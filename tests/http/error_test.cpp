// What a failed libcurl transfer is taken for, and how each kind of error reads in a diagnostic.
#include "http/error.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace keelpost::http {
namespace {

struct Facts {
  CURLcode code;
  bool via_proxy = false;
  bool connected = false;
  long proxy_status = 0;
  std::optional<long> verify_result = std::nullopt;
};

Error classified(const Facts& facts) {
  return classify(CurlFailure{facts.code, "libcurl's text", facts.via_proxy, facts.connected,
                              facts.proxy_status, facts.verify_result});
}

TEST(Classify, LibcurlResultsTable) {
  constexpr long kUnableToGetIssuer = 20;  // X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY
  constexpr long kExpired = 10;            // X509_V_ERR_CERT_HAS_EXPIRED
  struct Case {
    const char* name;
    Facts facts;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"unresolvable host", {CURLE_COULDNT_RESOLVE_HOST}, ErrorKind::NameNotResolved},
      {"refused", {CURLE_COULDNT_CONNECT}, ErrorKind::ConnectionFailed},
      {"proxy refused", {CURLE_COULDNT_CONNECT, true}, ErrorKind::ProxyFailed},
      {"proxy unresolvable", {CURLE_COULDNT_RESOLVE_PROXY, true}, ErrorKind::ProxyFailed},
      {"proxy's 407 to CONNECT", {CURLE_RECV_ERROR, true, false, 407}, ErrorKind::ProxyFailed},
      {"proxy closed during CONNECT", {CURLE_RECV_ERROR, true, false}, ErrorKind::ProxyFailed},
      {"tunnel made, then cut", {CURLE_RECV_ERROR, true, true, 200}, ErrorKind::Cut},
      {"untrusted chain",
       {CURLE_PEER_FAILED_VERIFICATION, false, false, 0, kUnableToGetIssuer},
       ErrorKind::CertificateUntrusted},
      {"expired",
       {CURLE_PEER_FAILED_VERIFICATION, false, false, 0, kExpired},
       ErrorKind::CertificateUntrusted},
      {"trusted chain, other name",
       {CURLE_PEER_FAILED_VERIFICATION, false, false, 0, 1},
       ErrorKind::CertificateNameMismatch},
      {"TLS library without a verdict",
       {CURLE_PEER_FAILED_VERIFICATION},
       ErrorKind::CertificateRejected},
      {"handshake", {CURLE_SSL_CONNECT_ERROR}, ErrorKind::TlsHandshakeFailed},
      {"no common cipher", {CURLE_SSL_CIPHER}, ErrorKind::TlsHandshakeFailed},
      {"connect timeout", {CURLE_OPERATION_TIMEDOUT}, ErrorKind::Stalled},
      {"empty reply", {CURLE_GOT_NOTHING, false, true}, ErrorKind::Cut},
      {"reset", {CURLE_RECV_ERROR, false, true}, ErrorKind::Cut},
      {"short body", {CURLE_PARTIAL_FILE, false, true}, ErrorKind::Cut},
      {"not HTTP", {CURLE_WEIRD_SERVER_REPLY, false, true}, ErrorKind::InvalidAnswer},
      {"HTTP/0.9 answer", {CURLE_UNSUPPORTED_PROTOCOL, false, true}, ErrorKind::InvalidAnswer},
      {"malformed URL", {CURLE_URL_MALFORMAT}, ErrorKind::InvalidUrl},
      {"no handle", {CURLE_FAILED_INIT}, ErrorKind::ClientNotBuilt},
      {"out of memory", {CURLE_OUT_OF_MEMORY, false, true}, ErrorKind::Other},
  };
  for (const Case& c : cases) {
    const Error error = classified(c.facts);
    EXPECT_EQ(error.kind, c.kind) << c.name;
    EXPECT_EQ(error.curl_code, c.facts.code) << c.name;
    EXPECT_EQ(error.message, "libcurl's text") << c.name;
  }
  EXPECT_EQ(classified({CURLE_RECV_ERROR, true, false, 407}).proxy_status, 407);
  // Without a proxy in the way, CONNECT's status means nothing.
  EXPECT_EQ(classified({CURLE_RECV_ERROR, false, true, 407}).kind, ErrorKind::Cut);
}

TEST(Describe, EachKindSaysWhatHappenedAndAddsLibcurlsText) {
  struct Case {
    ErrorKind kind;
    std::string message;  // libcurl's text, or the URL of an insecure redirect
    std::uint16_t proxy_status;
    std::string text;
  };
  const std::string stall = std::to_string(KEELPOST_STALL_SECONDS);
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
      {ErrorKind::TooManyRedirects, "", 0, "the server redirected more than 9 times"},
      // The URL stands in for libcurl's text, which is not added.
      {ErrorKind::InsecureRedirect, "http://updates.example/p", 0,
       "the server redirected to 'http://updates.example/p', which is not encrypted"},
      {ErrorKind::InvalidAnswer, "", 0, "the server's answer is not valid HTTP/1.1"},
      {ErrorKind::Cut, "Recv failure: Connection reset by peer", 0,
       "the connection broke before the whole answer arrived (Recv failure: Connection reset "
       "by peer)"},
      {ErrorKind::Stalled, "", 0,
       "nothing arrived from the server for " + stall +
           (KEELPOST_STALL_SECONDS == 1 ? " second" : " seconds")},
      {ErrorKind::ClientNotBuilt, "", 0, "the HTTP client could not be built"},
      {ErrorKind::Other, "Out of memory", 0, "the request failed (Out of memory)"},
  };
  std::set<ErrorKind> described;
  for (const Case& c : cases) {
    EXPECT_EQ(describe(Error{c.kind, 0, c.message, c.proxy_status}), c.text);
    described.insert(c.kind);
  }
  // A kind added later needs its row here.
  for (int k = 0; k <= static_cast<int>(ErrorKind::Other); ++k) {
    EXPECT_TRUE(described.contains(static_cast<ErrorKind>(k))) << "kind " << k;
  }
}

}  // namespace
}  // namespace keelpost::http
