#include "sign/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace keelpost::sign {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// libsodium picks its fastest code on the first call; every entry point here goes through it.
void start_sodium() {
  static const int started = sodium_init();
  if (started < 0) std::abort();  // no usable random source: libsodium cannot work at all
}

// Exactly `size` bytes from standard base64 with its padding, the whole text consumed.
template <std::size_t size>
std::optional<std::array<unsigned char, size>> decode_exact(std::string_view text) {
  start_sodium();
  std::array<unsigned char, size> bytes{};
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                        &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || length != size) {
    return std::nullopt;
  }
  return bytes;
}

// The lines of a text, each without its "\n" or "\r\n"; a final line end starts no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

std::optional<PublicKey> parse_public_key(std::string_view line) {
  auto bytes = decode_exact<2 + 8 + 32>(line);
  if (!bytes || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') return std::nullopt;
  PublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

std::string key_id_text(const KeyId& id) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (auto byte = id.rbegin(); byte != id.rend(); ++byte) {
    text += kDigits[*byte >> 4];
    text += kDigits[*byte & 0xF];
  }
  return text;
}

std::optional<Signature> parse_signature(std::string_view text) {
  std::vector<std::string_view> lines = split_lines(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return std::nullopt;
  }
  auto signature = decode_exact<2 + 8 + 64>(lines[1]);
  auto global = decode_exact<64>(lines[3]);
  if (!signature || !global || (*signature)[0] != 'E') return std::nullopt;
  Signature result;
  switch ((*signature)[1]) {
    case 'D':
      result.kind = SignatureKind::Prehashed;
      break;
    case 'd':
      result.kind = SignatureKind::Legacy;
      break;
    default:
      return std::nullopt;
  }
  std::copy_n(signature->begin() + 2, 8, result.key_id.begin());
  std::copy_n(signature->begin() + 10, 64, result.signature.begin());
  result.trusted_comment = lines[2].substr(kTrustedPrefix.size());
  result.global_signature = *global;
  return result;
}

std::optional<std::string_view> comment_field(std::string_view comment, std::string_view name) {
  while (true) {
    std::size_t end = comment.find('\t');
    std::string_view field = comment.substr(0, end);
    if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':') {
      return field.substr(name.size() + 1);
    }
    if (end == std::string_view::npos) return std::nullopt;
    comment.remove_prefix(end + 1);
  }
}

std::optional<std::uint64_t> comment_timestamp(std::string_view comment) {
  auto value = comment_field(comment, "timestamp");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned digit = static_cast<unsigned>(c - '0');
    if (seconds > (UINT64_MAX - digit) / 10) return std::nullopt;
    seconds = seconds * 10 + digit;
  }
  return seconds;
}

struct BodyHash::State {
  crypto_generichash_blake2b_state blake2b;
};

BodyHash::BodyHash() : state_(std::make_unique<State>()) {
  start_sodium();
  crypto_generichash_blake2b_init(&state_->blake2b, nullptr, 0, std::tuple_size_v<Digest>);
}

BodyHash::~BodyHash() = default;

void BodyHash::update(std::span<const char> bytes) {
  crypto_generichash_blake2b_update(
      &state_->blake2b, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

Digest BodyHash::finish() {
  Digest digest{};
  crypto_generichash_blake2b_final(&state_->blake2b, digest.data(), digest.size());
  return digest;
}

bool verifies(const PublicKey& key, const Ed25519Signature& signature,
              std::span<const unsigned char> message) {
  start_sodium();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     key.key.data()) == 0;
}

}  // namespace keelpost::sign
