// The freshness statement: a short-lived list, signed by a key of its own and re-signed often,
// of the packages the update server serves now, each by its BLAKE2b-512 hash. It tells an
// installation whose server (or a mirror, a cache, someone in between) keeps answering that
// nothing is new, or keeps serving an earlier signed release, that it is being held back.
//
// What the statement must be to be believed, and the words for what it is found to be: no I/O
// here, the clock and the kept statement's time are given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/expected.hpp"
#include "sign/check.hpp"
#include "sign/minisign.hpp"

namespace keelpost::freshness {

// One line of the statement: where a package is served (a URL's path, as the URL parser writes
// it) and the hash of the release served there now.
struct Entry {
  std::string path;
  sign::Digest hash{};
};

// A statement that was believed.
struct Statement {
  std::uint64_t signed_at = 0;  // its trusted comment's timestamp:
  std::uint64_t expires = 0;    // its trusted comment's expires:
  std::vector<Entry> entries;

  // The hash named for `path`; nothing when the statement does not name it.
  std::optional<sign::Digest> hash_for(std::string_view path) const;
};

// Why a statement is not believed, one type per cause.
namespace fault {
struct NotSigned {  // its signature does not let it in (the refusal says why)
  sign::Refusal refusal;
  // The refusal is of a key that this build trusts, but for releases only.
  bool release_key = false;
  friend bool operator==(const NotSigned&, const NotSigned&) = default;
};
struct NoTime {  // its trusted comment has no timestamp:
  friend bool operator==(const NoTime&, const NoTime&) = default;
};
struct NoExpiry {  // its trusted comment has no expires:, or not seconds
  friend bool operator==(const NoExpiry&, const NoExpiry&) = default;
};
struct Malformed {  // a line that is not a path, one space and a hash in hexadecimal
  std::size_t line = 0;
  friend bool operator==(const Malformed&, const Malformed&) = default;
};
struct Repeated {  // a path named twice
  std::size_t line = 0;
  std::string path;
  friend bool operator==(const Repeated&, const Repeated&) = default;
};
struct FromTheFuture {  // signed more than the tolerance after this machine's time
  std::uint64_t signed_at = 0;
  std::uint64_t now = 0;
  friend bool operator==(const FromTheFuture&, const FromTheFuture&) = default;
};
struct Older {  // older than the last statement this installation believed
  std::uint64_t signed_at = 0;
  std::uint64_t accepted_at = 0;
  friend bool operator==(const Older&, const Older&) = default;
};
struct Expired {  // expired more than the tolerance ago
  std::uint64_t signed_at = 0;
  std::uint64_t expires = 0;
  friend bool operator==(const Expired&, const Expired&) = default;
};
}  // namespace fault

using Fault = std::variant<fault::NotSigned, fault::NoTime, fault::NoExpiry, fault::Malformed,
                           fault::Repeated, fault::FromTheFuture, fault::Older, fault::Expired>;

struct Evidence {
  std::string_view text;                          // the statement as served
  std::string_view signature;                     // its .minisig as served
  std::span<const sign::PublicKey> keys;          // the keys of the statement
  std::span<const sign::PublicKey> release_keys;  // the keys of releases, to name a mix-up
  std::optional<std::uint64_t> accepted_at;       // the kept statement's time, if any
  std::uint64_t now = 0;                          // this machine's time, seconds since 1970
};

// The statement, when it is signed by a key of the statement for its own name, carries its
// times, was not signed in the future, is no older than the one believed last, has not expired
// and reads; else the first fault found, in that order.
Expected<Statement, Fault> believe(const Evidence& evidence);

// What is wrong with the statement, as the rest of a sentence that starts with the statement and
// where it came from.
std::string fault_text(const Fault& fault);

// The stop line of an update check that offered nothing new while the statement names another
// release at `path` than the installed one.
std::string held_back_text(std::string_view package_url, const Statement& statement);

// Why a package that arrived (from `package_url`) is refused when the statement names another
// hash for it: the rest of a sentence that starts with the package and where it came from.
std::string not_current_text(std::uint64_t signed_at);

// The stop line of a statement that names no package at `path`.
std::string unnamed_text(std::string_view statement_url, std::string_view path,
                         std::uint64_t signed_at);

}  // namespace keelpost::freshness
