// Which proxy a request goes through: resolved by our own code from the environment (and, on
// Windows, the per-user Internet Settings), so that libcurl's own environment reading never
// decides. The resolution is a pure function of its inputs so that it can be tested.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace keelpost::http::proxy {

using Environment = std::map<std::string, std::string, std::less<>>;

// The proxy for each target scheme, as a URL that libcurl takes as it is
// ("http://[user:password@]host:port"); nothing means a direct connection.
struct Settings {
  std::optional<std::string> http;
  std::optional<std::string> https;
  friend bool operator==(const Settings&, const Settings&) = default;
};

// One proxy address in the normal form above, or nothing when it is no valid proxy address.
// A value without a scheme is an http proxy; a missing port is the scheme's default (1080 for
// SOCKS). Accepted schemes: http, https, socks4, socks4a, socks5, socks5h.
std::optional<std::string> parse_address(std::string_view value);

// HTTP_PROXY, else http_proxy (neither when REQUEST_METHOD is set: a CGI request may carry a
// "Proxy:" header that arrives as HTTP_PROXY); HTTPS_PROXY, else https_proxy; ALL_PROXY, else
// all_proxy, overriding both. Empty and invalid values count as unset.
Settings from_environment(const Environment& env);

// The Internet Settings' ProxyServer value: one address for both schemes, or "scheme=address"
// pairs separated by semicolons (only the http and https entries are used).
Settings from_proxy_server(std::string_view proxy_server);

// The environment's settings; when it names no proxy at all, those of `proxy_server` (the
// ProxyServer value when ProxyEnable is 1, else nothing).
Settings resolve(const Environment& env, const std::optional<std::string>& proxy_server);

// NO_PROXY, else no_proxy (an empty value counts as unset); "" when neither is set.
std::string no_proxy_list(const Environment& env);

// Whether `host` (a URL's serialized host: lower-case domain, dotted IPv4, "[IPv6]") is reached
// without the proxy: "*" matches every host; a name matches itself and its subdomains (a leading
// dot is ignored); an IP address matches itself, an IPv4 "address/bits" its network.
bool bypasses(std::string_view no_proxy, std::string_view host);

// The process environment's values of the variables above.
Environment read_environment();

// The ProxyServer value of the per-user Internet Settings when ProxyEnable is 1 (Windows);
// nothing elsewhere.
std::optional<std::string> read_system_proxy_server();

}  // namespace keelpost::http::proxy
