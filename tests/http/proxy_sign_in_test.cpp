#include "http/proxy_sign_in.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http/proxy.hpp"

namespace keelpost::http::proxy {
namespace {

using S = Scheme;

TEST(ProxySignIn, CredentialsAreSeenInTheNormalForm) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"user:pw@proxy.corp:8080", true},    {"user@proxy.corp:8080", true},
      {"u%40corp:p%40ss@proxy.corp", true}, {"proxy.corp:3128", false},
      {"http://[::1]:3128", false},
  };
  for (const auto& [value, expected] : cases) {
    const auto address = parse_address(value);
    ASSERT_TRUE(address) << value;
    EXPECT_EQ(has_credentials(*address), expected) << value;
  }
}

TEST(ProxySignIn, TheFirstRequestCarriesBasicOnlyWithCredentials) {
  EXPECT_EQ(first_sign_in(true), S::Basic);
  EXPECT_EQ(first_sign_in(false), std::nullopt);
}

TEST(ProxySignIn, StrongestUsableOfferedSchemeAfterA407) {
  const Abilities gss{true, true, false};  // Negotiate through the Kerberos ticket
  const Abilities sspi{true, true, true};  // the system's security package
  const Abilities plain{false, false, false};
  struct Case {
    const char* name;
    Schemes offered;
    bool credentials;
    Abilities abilities;
    std::optional<S> expected;
  };
  const std::vector<Case> cases = {
      {"all offered, credentials, Kerberos library: NTLM with them",
       {S::Negotiate, S::Ntlm, S::Digest, S::Basic},
       true,
       gss,
       S::Ntlm},
      {"all offered, credentials, security package: Negotiate with them",
       {S::Negotiate, S::Ntlm, S::Digest, S::Basic},
       true,
       sspi,
       S::Negotiate},
      {"all offered, no credentials, Kerberos library: the ticket",
       {S::Negotiate, S::Ntlm, S::Digest, S::Basic},
       false,
       gss,
       S::Negotiate},
      {"NTLM alone, no credentials, security package: the logged-on account",
       {S::Ntlm},
       false,
       sspi,
       S::Ntlm},
      {"NTLM alone, no credentials, Kerberos library: nothing to sign in with",
       {S::Ntlm},
       false,
       gss,
       std::nullopt},
      {"Digest and Basic, credentials", {S::Digest, S::Basic}, true, plain, S::Digest},
      {"Digest, no credentials", {S::Digest}, false, sspi, std::nullopt},
      {"Negotiate, credentials, Kerberos library: not with a password",
       {S::Negotiate},
       true,
       gss,
       std::nullopt},
      {"NTLM, credentials, library without NTLM", {S::Ntlm, S::Basic}, true, plain, S::Basic},
      {"nothing offered", {}, true, sspi, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(next_sign_in(c.offered, c.credentials, c.abilities, std::nullopt), c.expected)
        << c.name;
  }
}

TEST(ProxySignIn, TheSchemeJustRefusedIsNotTriedAgain) {
  const Abilities gss{true, true, false};
  // Wrong credentials sent with Basic to a proxy that offers only Basic: that is final.
  EXPECT_EQ(next_sign_in({S::Basic}, true, gss, S::Basic), std::nullopt);
  // A Basic refusal from a proxy that also offers something stronger leads to it.
  EXPECT_EQ(next_sign_in({S::Basic, S::Digest}, true, gss, S::Basic), S::Digest);
  // When the strongest usable scheme failed, no weaker one is tried behind it.
  EXPECT_EQ(next_sign_in({S::Ntlm, S::Basic}, true, gss, S::Ntlm), std::nullopt);
}

TEST(ProxySignIn, NamesAsTheProxyWritesThem) {
  EXPECT_EQ(name_of(S::Basic), "Basic");
  EXPECT_EQ(name_of(S::Digest), "Digest");
  EXPECT_EQ(name_of(S::Ntlm), "NTLM");
  EXPECT_EQ(name_of(S::Negotiate), "Negotiate");
}

TEST(ProxySignIn, OfferedSchemesNamedStrongestFirstForAMessage) {
  const std::vector<std::pair<Schemes, std::string>> cases = {
      {{}, ""},
      {{S::Ntlm}, "NTLM"},
      {{S::Basic, S::Digest}, "Digest or Basic"},
      {{S::Basic, S::Ntlm, S::Negotiate}, "Negotiate, NTLM or Basic"},
      {{S::Basic, S::Digest, S::Ntlm, S::Negotiate}, "Negotiate, NTLM, Digest or Basic"},
  };
  for (const auto& [offered, names] : cases) EXPECT_EQ(names_of(offered), names) << names;
}

}  // namespace
}  // namespace keelpost::http::proxy
