#include "signature.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "http/client.hpp"
#include "text/quote.hpp"
#include "url/url.hpp"

namespace keelpost {

const std::vector<sign::PublicKey>& trusted_keys() {
  static const std::vector<sign::PublicKey> keys = [] {
    std::vector<sign::PublicKey> parsed;
    std::string_view rest = KEELPOST_TRUSTED_KEYS;
    while (!rest.empty()) {
      std::size_t end = rest.find(' ');
      std::optional<sign::PublicKey> key = sign::parse_public_key(rest.substr(0, end));
      // The build checked every key when it was configured; one that does not read now means
      // the program was built wrongly, and it must not run as if it trusted fewer keys.
      if (!key) std::abort();
      parsed.push_back(*key);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return parsed;
  }();
  return keys;
}

namespace {

SignatureFetch fetched(std::string text) {
  return {std::variant<std::string, std::string>(std::in_place_index<0>, std::move(text))};
}

SignatureFetch refused(std::string reason) {
  return {std::variant<std::string, std::string>(std::in_place_index<1>, std::move(reason))};
}

}  // namespace

SignatureFetch fetch_signature(std::string_view url, std::size_t quoted_url) {
  const std::string where = std::string(url) + ".minisig";
  const std::string shown = quote::shortened(where, quoted_url);
  const std::string too_large = "'" + shown + "' is larger than 8 KiB, which no signature is";
  http::Client client;
  auto response = client.send(http::Method::Get, where);
  if (!response) {
    return refused("the request for '" + shown + "' failed: " + http::describe(response.error()));
  }
  if (response->status() != 200) {
    return refused("'" + shown + "' answered " + std::to_string(response->status()));
  }
  if (auto length = response->content_length(); length && *length > kSignatureLimit) {
    return refused(too_large);  // the body is released unread, which ends the transfer
  }
  http::Body body = std::move(*response).into_body();
  std::string text;
  while (true) {
    http::Body::Item item = body.next();
    switch (item.kind) {
      case http::Body::Kind::Data:
        if (text.size() + item.data.size() > kSignatureLimit) return refused(too_large);
        text.append(item.data.data(), item.data.size());
        break;
      case http::Body::Kind::Error:
        return refused("the request for '" + shown +
                       "' failed: " + http::describe(item.error.value_or(http::Error{})));
      case http::Body::Kind::End:
        return fetched(std::move(text));
    }
  }
}

std::string served_name(std::string_view url) {
  std::optional<url::Url> parsed = url::parse(url);
  std::string path = parsed ? parsed->pathname() : std::string(url);
  std::string_view segment = path;
  segment.remove_prefix(std::min(segment.size(), segment.rfind('/') + 1));
  return url::percent_decode(segment);
}

}  // namespace keelpost
