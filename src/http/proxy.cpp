#include "http/proxy.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>

#include "text/ascii.hpp"
#include "url/url.hpp"

namespace keelpost::http::proxy {
namespace {

constexpr std::array<std::string_view, 6> kSchemes = {"http",    "https",  "socks4",
                                                      "socks4a", "socks5", "socks5h"};

// The first of `names` whose value is a valid proxy address.
std::optional<std::string> first_valid(const Environment& env,
                                       std::initializer_list<std::string_view> names) {
  for (const std::string_view name : names) {
    const auto found = env.find(name);
    if (found == env.end()) continue;
    if (auto address = parse_address(found->second)) return address;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> ipv4(std::string_view text) {
  std::uint32_t value = 0;
  int parts = 0;
  while (parts < 4) {
    std::size_t digits = 0;
    unsigned part = 0;
    while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9') {
      part = part * 10 + static_cast<unsigned>(text[digits] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || part > 255) return std::nullopt;
    value = (value << 8) | part;
    text.remove_prefix(digits);
    if (++parts < 4) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
  }
  if (!text.empty()) return std::nullopt;
  return value;
}

bool matches(std::string_view entry, std::string_view host) {
  if (entry == "*") return true;
  if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
    const auto network = ipv4(entry.substr(0, slash));
    const auto address = ipv4(host);
    const std::string_view bits_text = entry.substr(slash + 1);
    if (!network || !address || bits_text.empty() || bits_text.size() > 2) return false;
    int bits = 0;
    for (const char c : bits_text) {
      if (c < '0' || c > '9') return false;
      bits = bits * 10 + (c - '0');
    }
    if (bits > 32) return false;
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (*network & mask) == (*address & mask);
  }
  if (!host.empty() && host.front() == '[') {
    // IPv6: compare the normalised forms, so "::1" and "[0:0::1]" both match "[::1]".
    std::string bracketed(entry);
    if (bracketed.empty() || bracketed.front() != '[') bracketed = "[" + bracketed + "]";
    const auto normal = url::parse_host(bracketed);
    return normal && *normal == host;
  }
  if (entry.front() == '.') entry.remove_prefix(1);
  if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
  if (entry.empty()) return false;
  const std::string name = ascii::lower(entry);
  if (host == name) return true;
  return host.size() > name.size() && host.ends_with(name) &&
         host[host.size() - name.size() - 1] == '.';
}

}  // namespace

std::optional<std::string> parse_address(std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::string text(value);
  if (text.find("://") == std::string::npos) text = "http://" + text;
  const auto parsed = url::parse(text);
  if (!parsed) return std::nullopt;
  const std::string& scheme = parsed->scheme();
  if (std::find(kSchemes.begin(), kSchemes.end(), scheme) == kSchemes.end()) return std::nullopt;
  if (parsed->has_opaque_path() || parsed->hostname().empty()) return std::nullopt;
  // SOCKS URLs carry an opaque host in the URL model; give it the same form as a web host.
  const auto host = parsed->special() ? std::optional<std::string>(parsed->hostname())
                                      : url::parse_host(parsed->hostname());
  if (!host || host->empty()) return std::nullopt;
  const std::uint16_t port = parsed->effective_port().value_or(1080);
  std::string out = scheme + "://";
  if (parsed->has_credentials()) {
    out += parsed->username();
    if (!parsed->password().empty()) {
      out += ':';
      out += parsed->password();
    }
    out += "@";
  }
  out += *host + ":" + std::to_string(port);
  return out;
}

Settings from_environment(const Environment& env) {
  Settings settings;
  if (!env.contains("REQUEST_METHOD"))
    settings.http = first_valid(env, {"HTTP_PROXY", "http_proxy"});
  settings.https = first_valid(env, {"HTTPS_PROXY", "https_proxy"});
  if (auto all = first_valid(env, {"ALL_PROXY", "all_proxy"})) {
    settings.http = all;
    settings.https = all;
  }
  return settings;
}

Settings from_proxy_server(std::string_view proxy_server) {
  Settings settings;
  proxy_server = ascii::trim(proxy_server);
  if (proxy_server.find('=') == std::string_view::npos) {
    settings.http = parse_address(proxy_server);
    settings.https = settings.http;
    return settings;
  }
  while (!proxy_server.empty()) {
    const auto end = proxy_server.find(';');
    const std::string_view pair = ascii::trim(proxy_server.substr(0, end));
    proxy_server =
        end == std::string_view::npos ? std::string_view() : proxy_server.substr(end + 1);
    const auto equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string scheme = ascii::lower(ascii::trim(pair.substr(0, equals)));
    const std::string_view address = ascii::trim(pair.substr(equals + 1));
    // The address of an "https=" entry is still an http proxy: the tunnel is made with CONNECT.
    if (scheme == "http" && !settings.http) settings.http = parse_address(address);
    if (scheme == "https" && !settings.https) settings.https = parse_address(address);
  }
  return settings;
}

Settings resolve(const Environment& env, const std::optional<std::string>& proxy_server) {
  Settings settings = from_environment(env);
  if (settings.http || settings.https || !proxy_server) return settings;
  return from_proxy_server(*proxy_server);
}

std::string no_proxy_list(const Environment& env) {
  for (const std::string_view name : {"NO_PROXY", "no_proxy"}) {
    const auto found = env.find(name);
    if (found != env.end() && !found->second.empty()) return found->second;
  }
  return {};
}

bool bypasses(std::string_view no_proxy, std::string_view host) {
  while (!no_proxy.empty()) {
    const auto end = no_proxy.find_first_of(", ");
    const std::string_view entry = no_proxy.substr(0, end);
    no_proxy = end == std::string_view::npos ? std::string_view() : no_proxy.substr(end + 1);
    if (!entry.empty() && matches(entry, host)) return true;
  }
  return false;
}

Environment read_environment() {
  Environment env;
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                           "all_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"}) {
    if (const char* value = std::getenv(name)) env.emplace(name, value);
  }
  return env;
}

}  // namespace keelpost::http::proxy
