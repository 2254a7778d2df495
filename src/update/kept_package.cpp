#include "update/kept_package.hpp"

#include <charconv>

#include "limits.hpp"

namespace keelpost::kept_package {
namespace {

// A value sent back in a header: visible ASCII and spaces, never a line break.
bool fit_for_a_header(std::string_view value) {
  if (value.empty() || value.size() > limits::kLongestValidator) return false;
  for (const char c : value) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

bool is_hash(std::string_view text) {
  if (text.size() != 128) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The value of the line "<name> <value>" at the start of `rest`, which moves past it.
std::optional<std::string_view> field(std::string_view& rest, std::string_view name) {
  const std::size_t end = rest.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end + 1);
  if (line.size() <= name.size() + 1 || !line.starts_with(name) || line[name.size()] != ' ') {
    return std::nullopt;
  }
  return line.substr(name.size() + 1);
}

}  // namespace

std::string hash_text(std::span<const unsigned char> hash) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char byte : hash) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xf];
  }
  return text;
}

std::string record_text(const Kept& kept) {
  return "url " + kept.url + "\nlength " + std::to_string(kept.length) + "\nvalidator " +
         kept.validator + "\nhash " + kept.hash + "\n";
}

std::optional<Kept> read_record(std::string_view text, std::string_view url) {
  std::string_view rest = text;
  const auto recorded_url = field(rest, "url");
  const auto length = field(rest, "length");
  const auto validator = field(rest, "validator");
  const auto hash = field(rest, "hash");
  if (!recorded_url || !length || !validator || !hash || !rest.empty() || *recorded_url != url ||
      !fit_for_a_header(*validator) || !is_hash(*hash)) {
    return std::nullopt;
  }
  Kept kept{std::string(url), 0, std::string(*validator), std::string(*hash)};
  const char* end = length->data() + length->size();
  const auto [stop, error] = std::from_chars(length->data(), end, kept.length);
  if (error != std::errc() || stop != end) return std::nullopt;
  return kept;
}

bool is_offered(const Kept& kept, std::optional<std::uint64_t> length,
                const std::optional<std::string>& validator) {
  return length && validator && *length == kept.length && *validator == kept.validator;
}

}  // namespace keelpost::kept_package
