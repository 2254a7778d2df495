// How the client signs in to a proxy that answered 407: which of the schemes it offers is used,
// given what the proxy address carries and what the HTTP library can do. Pure functions of their
// inputs, so that the choice can be tested.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace keelpost::http::proxy {

// From the weakest to the strongest.
enum class Scheme : std::uint8_t { Basic, Digest, Ntlm, Negotiate };

// The scheme's name as the proxy writes it: "Basic", "Digest", "NTLM", "Negotiate".
std::string_view name_of(Scheme scheme);

// A set of schemes, such as those a proxy offers in its Proxy-Authenticate headers.
class Schemes {
 public:
  Schemes() = default;
  Schemes(std::initializer_list<Scheme> schemes) {
    for (const Scheme s : schemes) add(s);
  }
  void add(Scheme scheme) { bits_ |= bit(scheme); }
  bool has(Scheme scheme) const { return (bits_ & bit(scheme)) != 0; }
  bool empty() const { return bits_ == 0; }

 private:
  static std::uint8_t bit(Scheme scheme) {
    return static_cast<std::uint8_t>(1u << static_cast<unsigned>(scheme));
  }
  std::uint8_t bits_ = 0;
};

// What the HTTP library can sign in with, besides Basic and Digest.
struct Abilities {
  bool negotiate = false;  // SPNEGO: Kerberos, or NTLM inside it
  bool ntlm = false;
  // Negotiate and NTLM go through the system's security package (Windows SSPI): with the
  // logged-on account when the address carries no credentials, else with those. Without it,
  // Negotiate uses the user's Kerberos ticket (GSS-API), which takes no password.
  bool security_package = false;
};

// The schemes' names, strongest first, for a message: "NTLM", "Digest or Basic",
// "Negotiate, NTLM or Basic"; empty for none.
std::string names_of(Schemes schemes);

// Whether a proxy address in the normal form of parse_address() carries a user name.
bool has_credentials(std::string_view address);

// The sign-in that the first request to the proxy carries: Basic with the address's credentials
// (so that the first CONNECT is the one any proxy client sends), or none.
std::optional<Scheme> first_sign_in(bool credentials);

// After the proxy answered 407 to a request that carried the sign-in `refused` (nothing: it
// carried none), offering `offered`: the strongest offered scheme that can be used with what
// there is, or nothing when there is none or it is the one that was just refused.
std::optional<Scheme> next_sign_in(Schemes offered, bool credentials, const Abilities& abilities,
                                   std::optional<Scheme> refused);

}  // namespace keelpost::http::proxy
