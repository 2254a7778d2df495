// A whole package that its signature refused, kept for the next run. On the day of a release a
// cache in front of the update server may hand out the new package with the previous release's
// signature for a while; the package itself is then fine, and the next run needs only the
// signature to take it. What identifies the kept file is written down beside it, and decides,
// without any I/O here, whether the next run's update check names that same file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace keelpost::kept_package {

// The package's URL, the length and validator (a strong ETag, else its Last-Modified date) of
// the answer that brought it, and the BLAKE2b-512 hash of what it brought, in lower-case hex.
struct Kept {
  std::string url;
  std::uint64_t length = 0;
  std::string validator;
  std::string hash;

  bool operator==(const Kept&) const = default;
};

// The record's text: four lines, "url <url>", "length <length>", "validator <validator>",
// "hash <hash>".
std::string record_text(const Kept& kept);

// The kept package that `text` records for `url`: nothing unless it is exactly the four lines of
// record_text(), of that URL, with a length in decimal digits, a validator that can be sent in
// a header and a hash of 128 lower-case hex digits.
std::optional<Kept> read_record(std::string_view text, std::string_view url);

// A hash as the record holds it: lower-case hex.
std::string hash_text(std::span<const unsigned char> hash);

// Whether the update check, which declared `length` and `validator` for the package, names the
// kept file: both known and both the same.
bool is_offered(const Kept& kept, std::optional<std::uint64_t> length,
                const std::optional<std::string>& validator);

}  // namespace keelpost::kept_package
