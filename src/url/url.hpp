// URLs parsed, resolved and serialised after the WHATWG URL Standard (basic URL parser and URL
// serializer), so that a version text or a Location header leads to the request a browser makes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keelpost::url {

// What a URL's host is; the serialized text is in Url::hostname().
enum class HostKind : std::uint8_t {
  none,    // no host at all ("mailto:x", "sc:/p")
  empty,   // the empty host ("file:///p", "sc:///p")
  domain,  // an ASCII domain after domain-to-ASCII ("example.com", "xn--nxasmq6b")
  ipv4,    // serialized as dotted decimal
  ipv6,    // serialized compressed, inside brackets
  opaque,  // a percent-encoded host of a non-special scheme
};

class Url {
 public:
  // The getters of the Standard's URL API, with its leading ":", "?" and "#" rules.
  std::string href() const;      // the whole serialization
  std::string origin() const;    // "scheme://host[:port]" for http(s), ws(s), ftp; else "null"
  std::string protocol() const;  // scheme followed by ":"
  std::string username() const;
  std::string password() const;
  std::string host() const;      // hostname, then ":port" when a non-default port is present
  std::string hostname() const;  // serialized host ("[::1]" for IPv6), "" when there is none
  std::string port() const;      // "" when absent or the scheme's default
  std::string pathname() const;  // "/a/b" or the opaque path
  std::string search() const;    // "?" + query, or "" when the query is null or empty
  std::string hash() const;      // "#" + fragment, or "" when the fragment is null or empty

  // For the HTTP client.
  const std::string& scheme() const { return scheme_; }  // lower case, without ":"
  bool special() const;                                  // http, https, ws, wss, ftp or file
  HostKind host_kind() const { return host_kind_; }
  // The port to connect to: the explicit one, else the scheme's default; nothing when the scheme
  // has no default and none is given.
  std::optional<std::uint16_t> effective_port() const;
  // The origin-form request target: the path followed by "?" + query when the query is not null
  // (so "http://h/p?" gives "/p?", which search() cannot tell apart from "/p").
  std::string request_target() const;
  // href without username, password and fragment: what a Referer header may carry.
  std::string href_for_referrer() const;
  bool has_credentials() const { return !username_.empty() || !password_.empty(); }
  bool has_opaque_path() const { return opaque_path_; }

  friend bool operator==(const Url&, const Url&) = default;

 private:
  friend class Parser;

  std::string serialize(bool exclude_credentials, bool exclude_fragment) const;
  std::string path_string() const;

  std::string scheme_;
  std::string username_;
  std::string password_;
  HostKind host_kind_ = HostKind::none;
  std::string host_;  // serialized; empty for none and empty
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::string opaque_;  // the path when opaque_path_
  std::vector<std::string> path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The basic URL parser over UTF-8 input (invalid sequences become U+FFFD), resolving relative
// references against `base` when given. Nothing when the input is no valid URL.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

// The Standard's percent-decode: "%" and two hexadecimal digits give that byte; any other "%"
// stays as it is. The bytes are not read as UTF-8.
std::string percent_decode(std::string_view bytes);

// The default port of a special scheme ("http" -> 80); nothing for the others.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Host parsing on its own: the serialized host of `input` as a special URL would hold it
// (percent-decoding, domain-to-ASCII, IPv4, "[IPv6]"); nothing when it is no valid host. For
// proxy and no-proxy host names.
std::optional<std::string> parse_host(std::string_view input);

// The Standard's domain to ASCII with beStrict false: UTS #46 ToASCII (non-transitional, bidi and
// joiner checks, no STD3 rules, no DNS length checks) of a UTF-8 domain. Nothing on failure.
std::optional<std::string> domain_to_ascii(std::string_view utf8_domain);

// Whether domain_to_ascii() is exact UTS #46 as above. False on Windows without the system's ICU
// (before Windows 10 1903, and under Wine), where IdnToAscii stands in: it follows IDNA2003, which
// maps the deviation character "ß" to "ss" instead of keeping it.
bool domain_to_ascii_is_uts46();

namespace detail {
// The platform's UTS #46 ToASCII with the options above (ICU on POSIX; on Windows the system's ICU,
// else IdnToAscii).
std::optional<std::string> uts46_to_ascii(std::string_view utf8_domain);
}  // namespace detail

}  // namespace keelpost::url
