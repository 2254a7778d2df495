// libFuzzer target for the URL parser: no input may crash it, what it produces is ASCII, and
// every URL it produces parses back to itself, alone and resolved against a base.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "url/url.hpp"

namespace {

void fail(const char* what, const std::string& a, const std::string& b) {
  std::fprintf(stderr, "%s\n  first:  \"%s\"\n  second: \"%s\"\n", what, a.c_str(), b.c_str());
  std::abort();
}

void check_ascii(const std::string& text) {
  for (unsigned char c : text) {
    if (c >= 0x80 || c < 0x20)
      fail("serialization holds a byte that is not printable ASCII", text, "");
  }
}

// A URL's serialization must parse, and give the same serialization again.
void check_round_trip(const keelpost::url::Url& url) {
  const std::string href = url.href();
  check_ascii(href);
  const auto again = keelpost::url::parse(href);
  if (!again) fail("href does not parse again", href, "");
  if (again->href() != href) fail("href changes when parsed again", href, again->href());
  if (!(*again == url)) fail("href parses to a different URL record", href, again->href());

  const std::string referrer = url.href_for_referrer();
  const auto referrer_again = keelpost::url::parse(referrer);
  if (!referrer_again || referrer_again->href() != referrer) {
    fail("referrer form does not parse back to itself", referrer,
         referrer_again ? referrer_again->href() : "(failure)");
  }

  // The getters and the client's accessors must not trip over any parsed URL.
  const std::string parts = url.origin() + url.protocol() + url.username() + url.password() +
                            url.host() + url.hostname() + url.port() + url.pathname() +
                            url.search() + url.hash() + url.request_target();
  check_ascii(parts);
  (void)url.effective_port();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const bool with_base = provider.ConsumeBool();
  std::string base_text = with_base ? provider.ConsumeRandomLengthString(256) : std::string();
  const std::string input = provider.ConsumeRemainingBytesAsString();

  std::optional<keelpost::url::Url> base;
  if (with_base) {
    base = keelpost::url::parse(base_text);
    if (base) check_round_trip(*base);
  }
  const auto url = keelpost::url::parse(input, base ? &*base : nullptr);
  if (url) check_round_trip(*url);
  return 0;
}
