#include "sign/minisign.hpp"

#include <rhash.h>
#include <sodium.h>

#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

namespace keelpost::sign {

static_assert(std::tuple_size_v<Ed25519Signature> == crypto_sign_ed25519_BYTES);
static_assert(std::tuple_size_v<Ed25519Key> == crypto_sign_ed25519_PUBLICKEYBYTES);

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// The two bytes that name the algorithm at the start of a key or signature line.
using Algorithm = std::array<unsigned char, 2>;
constexpr Algorithm kEd25519 = {'E', 'd'};           // a key; a legacy signature
constexpr Algorithm kEd25519Prehashed = {'E', 'D'};  // a signature of the BLAKE2b-512 hash

// What the base64 line of a public key holds, field after field.
struct KeyLine {
  Algorithm algorithm;
  KeyId key_id;
  Ed25519Key key;
};

// What the base64 line of a signature holds, field after field.
struct SignatureLine {
  Algorithm algorithm;
  KeyId key_id;
  Ed25519Signature signature;
};

// Read straight from the decoded bytes: byte arrays only, so no padding stands between them.
static_assert(sizeof(KeyLine) == sizeof(Algorithm) + sizeof(KeyId) + sizeof(Ed25519Key));
static_assert(sizeof(SignatureLine) ==
              sizeof(Algorithm) + sizeof(KeyId) + sizeof(Ed25519Signature));

// The whole of `text`, standard base64 with its padding, decoded into exactly the bytes of a
// `Fields`; nothing for any other length.
template <typename Fields>
requires std::is_trivially_copyable_v<Fields> std::optional<Fields> decode(std::string_view text) {
  Fields fields{};
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(&fields), sizeof fields, text.data(),
                        text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || length != sizeof fields) {
    return std::nullopt;
  }
  return fields;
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

bool initialise() {
  return sodium_init() >= 0;
}

std::optional<PublicKey> parse_public_key(std::string_view line) {
  std::optional<KeyLine> fields = decode<KeyLine>(line);
  if (!fields || fields->algorithm != kEd25519) return std::nullopt;
  return PublicKey{fields->key_id, fields->key};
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
  std::optional<SignatureLine> fields = decode<SignatureLine>(lines[1]);
  std::optional<Ed25519Signature> global = decode<Ed25519Signature>(lines[3]);
  if (!fields || !global) return std::nullopt;
  Signature result;
  if (fields->algorithm == kEd25519Prehashed) {
    result.kind = SignatureKind::Prehashed;
  } else if (fields->algorithm == kEd25519) {
    result.kind = SignatureKind::Legacy;
  } else {
    return std::nullopt;
  }
  result.key_id = fields->key_id;
  result.signature = fields->signature;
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
  return comment_number(comment, "timestamp");
}

std::optional<std::uint64_t> comment_number(std::string_view comment, std::string_view name) {
  auto value = comment_field(comment, name);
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

// BLAKE2b comes from librhash, whose portable 64-bit code is faster than libsodium's vector code
// on the x86-64 processors measured (bench/README.md); libsodium keeps Ed25519. The library is started once, on the first hash: a run that hashes nothing never pays
// for it.
struct Blake2b512::State {
  rhash context = nullptr;
};

Blake2b512::Blake2b512() : state_(std::make_unique<State>()) {
  static std::once_flag started;
  std::call_once(started, [] { rhash_library_init(); });
  state_->context = rhash_init(RHASH_BLAKE2B);
  if (state_->context == nullptr) throw std::bad_alloc();
}

Blake2b512::~Blake2b512() {
  rhash_free(state_->context);
}

void Blake2b512::update(std::span<const char> bytes) {
  rhash_update(state_->context, bytes.data(), bytes.size());
}

Digest Blake2b512::finish() {
  Digest digest{};
  rhash_final(state_->context, digest.data());
  return digest;
}

bool verifies(const PublicKey& key, const Ed25519Signature& signature,
              std::span<const unsigned char> message) {
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     key.key.data()) == 0;
}

}  // namespace keelpost::sign
