// minisign's public keys and detached signatures (Ed25519), read from their text forms, and the
// BLAKE2b-512 hash of a file that a prehashed signature signs.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace keelpost::sign {

// Starts libsodium, which picks its fastest code here: once, before any other function of this
// library is called and before any thread that uses it starts (the hash's library starts itself
// on first use). False when libsodium cannot work at all (it found no usable random source).
bool initialise();

// The signatures' sizes are libsodium's (minisign.cpp checks them against its constants when it
// compiles); the key id is minisign's own, and the digest is BLAKE2b-512's 64 bytes.
using KeyId = std::array<unsigned char, 8>;
using Digest = std::array<unsigned char, 64>;  // BLAKE2b-512
using Ed25519Signature = std::array<unsigned char, 64>;
using Ed25519Key = std::array<unsigned char, 32>;

struct PublicKey {
  KeyId id{};
  Ed25519Key key{};
};

// The key in the base64 line of a minisign public key file ("RW..."): the algorithm "Ed", the
// key id and the Ed25519 key. Nothing for anything else, surrounding spaces included.
std::optional<PublicKey> parse_public_key(std::string_view line);

// The key id as minisign prints it: the 8 bytes read as a little-endian number, in 16 upper-case
// hexadecimal digits ("973CC1003EA5D359").
std::string key_id_text(const KeyId& id);

enum class SignatureKind {
  Prehashed,  // "ED": the Ed25519 signature of the file's BLAKE2b-512 hash
  Legacy,     // "Ed": the Ed25519 signature of the whole file
};

// A signature file: an untrusted comment line, the base64 of algorithm, key id and signature, a
// trusted comment line and the base64 of the global signature (over the signature followed by
// the trusted comment's text). Lines end with "\n" or "\r\n"; the last may have no end.
struct Signature {
  SignatureKind kind = SignatureKind::Prehashed;
  KeyId key_id{};
  Ed25519Signature signature{};
  std::string trusted_comment;  // the text after "trusted comment: ", without the line end
  Ed25519Signature global_signature{};
};

// The signature in `text`; nothing when it is not a minisign signature file (another algorithm
// included).
std::optional<Signature> parse_signature(std::string_view text);

// The value of the field `name` ("file", "timestamp") of a trusted comment made of tab-separated
// "name:value" fields, as minisign writes it ("timestamp:1797349562\tfile:quorlan.jar\thashed");
// the first such field, or nothing.
std::optional<std::string_view> comment_field(std::string_view comment, std::string_view name);

// The field `name` as a number: plain decimal digits that fit in 64 bits, or nothing.
std::optional<std::uint64_t> comment_number(std::string_view comment, std::string_view name);

// The "timestamp:" field as seconds since 1970: plain decimal digits that fit in 64 bits, or
// nothing.
std::optional<std::uint64_t> comment_timestamp(std::string_view comment);

// BLAKE2b-512 of bytes given in pieces, for a prehashed signature, taken on the calling thread
// (HashingThread, in hashing_thread.hpp, takes it on a thread of its own).
class Blake2b512 {
 public:
  Blake2b512();
  ~Blake2b512();
  Blake2b512(const Blake2b512&) = delete;
  Blake2b512& operator=(const Blake2b512&) = delete;

  void update(std::span<const char> bytes);
  // The hash of everything given; the object takes no more bytes afterwards.
  Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Whether `signature` is the Ed25519 signature of `message` by `key`.
bool verifies(const PublicKey& key, const Ed25519Signature& signature,
              std::span<const unsigned char> message);

}  // namespace keelpost::sign
