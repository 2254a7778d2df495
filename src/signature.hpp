// What a build with trusted keys asks of every file it puts in place: the keys, the hash of the
// body taken as it arrives, and the signature fetched from beside the file on the server.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sign/minisign.hpp"

namespace keelpost {

// The keys this build trusts (KEELPOST_TRUSTED_KEYS); none: no file needs a signature.
const std::vector<sign::PublicKey>& trusted_keys();

// A signature body larger than this is refused without being read.
inline constexpr std::size_t kSignatureLimit = 8 * 1024;

// The signature file served beside a file, or why there is none to check.
struct SignatureFetch {
  std::variant<std::string, std::string> value;  // the signature's text, or the reason

  bool fetched() const { return value.index() == 0; }
  const std::string& text() const { return std::get<0>(value); }
  const std::string& reason() const { return std::get<1>(value); }
};

// GET of `url` + ".minisig", without display or messages: a 200 answer of at most
// kSignatureLimit bytes gives its body; anything else why not ("'<url>.minisig' answered 404",
// "the request for '<url>.minisig' failed: <cause>", "... is larger than 8 KiB"), the URL quoted
// up to `quoted_url` bytes.
SignatureFetch fetch_signature(std::string_view url, std::size_t quoted_url);

// The name a file is served under: the last segment of the URL's path, percent-decoded.
std::string served_name(std::string_view url);

}  // namespace keelpost
