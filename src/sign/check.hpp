// Whether a downloaded file may be put in place: its minisign signature, checked against the
// keys that this build trusts, the name it is served under and the installed release's time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/expected.hpp"
#include "sign/minisign.hpp"

namespace keelpost::sign {

// Why a signature does not let its file in, one type per cause, each with the facts that the
// program's diagnostic names; the library words none of them.
namespace refusal {
struct NotMinisign {  // the signature file is not one of minisign's
  friend bool operator==(const NotMinisign&, const NotMinisign&) = default;
};
struct Legacy {  // minisign's legacy kind, which signs the whole file unhashed
  KeyId key_id{};
  friend bool operator==(const Legacy&, const Legacy&) = default;
};
struct UntrustedKey {  // made by a key that this build does not trust
  KeyId key_id{};
  friend bool operator==(const UntrustedKey&, const UntrustedKey&) = default;
};
struct FileMismatch {  // the key's signature is not of this file's hash
  KeyId key_id{};
  friend bool operator==(const FileMismatch&, const FileMismatch&) = default;
};
struct CommentMismatch {  // the global signature fails: the trusted comment was changed
  KeyId key_id{};
  friend bool operator==(const CommentMismatch&, const CommentMismatch&) = default;
};
struct OtherFile {  // the trusted comment's "file:" names another file, or none
  std::optional<std::string> signed_name;
  std::string served_name;
  friend bool operator==(const OtherFile&, const OtherFile&) = default;
};
struct Older {  // signed before the installed release, or with no time where one is needed
  std::optional<std::uint64_t> signed_at;
  std::uint64_t installed_at = 0;
  friend bool operator==(const Older&, const Older&) = default;
};
}  // namespace refusal

using Refusal = std::variant<refusal::NotMinisign, refusal::Legacy, refusal::UntrustedKey,
                             refusal::FileMismatch, refusal::CommentMismatch, refusal::OtherFile,
                             refusal::Older>;

// A signature that lets its file in.
struct Accepted {
  KeyId key_id{};
  std::optional<std::uint64_t> timestamp;  // its trusted comment's, when it has a valid one
};

struct CheckRequest {
  std::span<const PublicKey> trusted;  // the keys of this build
  std::string_view signature;          // the signature file's text, as served
  Digest body{};                       // BLAKE2b-512 of the file as it arrived
  std::string_view served_name;        // the last segment of the URL's path, percent-decoded
  // The installed release's signing time: the file must not be older. Nothing: no such floor.
  std::optional<std::uint64_t> floor;
};

// Checked in this order, and refused for the first fault found: the signature's form and kind,
// its key, the signature of the hash, the global signature, the file name, the time.
Expected<Accepted, Refusal> check(const CheckRequest& request);

// The time of an installed signature (the one kept beside the installed package), when its
// global signature verifies with a trusted key and its trusted comment has a timestamp; the file
// itself is not checked again. Nothing otherwise: no floor.
std::optional<std::uint64_t> installed_time(std::span<const PublicKey> trusted,
                                            std::string_view signature);

// Whether `signature` is a prehashed signature by a trusted key of the file whose hash is `body`,
// with its trusted comment as the key signed it; the name and the time it names are not looked
// at. For a signature kept beside an installed file, to tell whether it is that file's.
bool signs(std::span<const PublicKey> trusted, std::string_view signature, const Digest& body);

}  // namespace keelpost::sign
