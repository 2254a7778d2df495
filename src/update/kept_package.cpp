/*
 * Writes the identity of a kept package as text and reads it back strictly, so that a damaged or
 * foreign record yields nothing rather than a half-filled Kept.
 */
#include "update/kept_package.hpp"

#include <charconv>

#include "update/ways.hpp"

namespace keelpost::kept_package {
namespace {

bool is_hash(std::string_view text) {
  if (text.size() != 128) return false;
  // Upper case is refused because the hash is later compared as text with hash_text().
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string hash_text(std::span<const unsigned char> hash) {
  return ways::hex(hash);
}

std::string record_text(const Kept& kept) {
  return "url " + kept.url + "\nlength " + std::to_string(kept.length) + "\nvalidator " +
         kept.validator + "\nhash " + kept.hash + "\n";
}

std::optional<Kept> read_record(std::string_view text, std::string_view url) {
  std::string_view rest = text;
  // Each call consumes its line from `rest`, so the order must match record_text().
  const auto recorded_url = ways::record_field(rest, "url");
  const auto length = ways::record_field(rest, "length");
  const auto validator = ways::record_field(rest, "validator");
  const auto hash = ways::record_field(rest, "hash");
  if (!recorded_url || !length || !validator || !hash || !rest.empty() || *recorded_url != url ||
      !ways::fit_for_a_header(*validator) || !is_hash(*hash)) {
    return std::nullopt;
  }
  Kept kept{std::string(url), 0, std::string(*validator), std::string(*hash)};
  const char* end = length->data() + length->size();
  const auto [stop, error] = std::from_chars(length->data(), end, kept.length);
  // "12x" stops early, and an empty or over-64-bit number sets `error`; all are refused.
  if (error != std::errc() || stop != end) return std::nullopt;
  return kept;
}

bool is_offered(const Kept& kept, std::optional<std::uint64_t> length,
                const std::optional<std::string>& validator) {
  // An undeclared length or validator counts as a mismatch, upon which the caller deletes the kept
  // file.
  return length && validator && *length == kept.length && *validator == kept.validator;
}

}  // namespace keelpost::kept_package
