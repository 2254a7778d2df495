// What a failed libcurl transfer is taken for.
#include "http/curl_failure.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <optional>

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

}  // namespace
}  // namespace keelpost::http
