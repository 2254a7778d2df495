#include "http/proxy_sign_in.hpp"

#include <array>

namespace keelpost::http::proxy {

std::string_view name_of(Scheme scheme) {
  switch (scheme) {
    case Scheme::Basic:
      return "Basic";
    case Scheme::Digest:
      return "Digest";
    case Scheme::Ntlm:
      return "NTLM";
    case Scheme::Negotiate:
      return "Negotiate";
  }
  return "?";
}

std::string names_of(Schemes schemes) {
  std::string names;
  std::string_view last;
  for (const Scheme scheme : {Scheme::Negotiate, Scheme::Ntlm, Scheme::Digest, Scheme::Basic}) {
    if (!schemes.has(scheme)) continue;
    if (!last.empty()) {
      if (!names.empty()) names += ", ";
      names += last;
    }
    last = name_of(scheme);
  }
  if (names.empty()) return std::string(last);
  return names + " or " + std::string(last);
}

bool has_credentials(std::string_view address) {
  // The normal form percent-encodes '@' in the user information, and no host holds one.
  return address.find('@') != std::string_view::npos;
}

std::optional<Scheme> first_sign_in(bool credentials) {
  if (credentials) return Scheme::Basic;
  return std::nullopt;
}

std::optional<Scheme> next_sign_in(Schemes offered, bool credentials, const Abilities& abilities,
                                   std::optional<Scheme> refused) {
  const auto usable = [&](Scheme scheme) {
    switch (scheme) {
      case Scheme::Negotiate:
        // GSS-API cannot use a password: with credentials in the address, the user meant them.
        return abilities.negotiate && (abilities.security_package || !credentials);
      case Scheme::Ntlm:
        return abilities.ntlm && (credentials || abilities.security_package);
      case Scheme::Digest:
      case Scheme::Basic:
        return credentials;
    }
    return false;
  };
  constexpr std::array kStrongestFirst = {Scheme::Negotiate, Scheme::Ntlm, Scheme::Digest,
                                          Scheme::Basic};
  for (const Scheme scheme : kStrongestFirst) {
    if (!offered.has(scheme) || !usable(scheme)) continue;
    if (refused == scheme) return std::nullopt;
    return scheme;
  }
  return std::nullopt;
}

}  // namespace keelpost::http::proxy
