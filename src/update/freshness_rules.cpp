/*
 * Decides whether a statement is believed, finds a package's hash in it, and words what is wrong.
 * believe() goes from the signature to the signed times and only then to the text, so no line is
 * parsed before a key has vouched for it. parse_text() splits the text and parse_line() reads each
 * line; one bad line refuses the whole statement. Faults travel as a variant that fault_text()
 * turns into words, while the other text functions word what a caller finds after a statement was
 * believed.
 */
#include "update/freshness_rules.hpp"

#include <algorithm>

#include "layout.hpp"
#include "limits.hpp"
#include "output.hpp"
#include "update/signature.hpp"

namespace keelpost::freshness {
namespace {

// Wraps a single cause in the Fault variant, so that the same return serves functions whose
// Expected holds different values.
template <typename T>
Unexpected<Fault> fault_of(T fault) {
  return Unexpected<Fault>(std::move(fault));
}

// The digit's value, 0 to 15, in either case: '7' gives 7, 'b' and 'B' give 11.
std::optional<unsigned char> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
  return std::nullopt;
}

// "<path> <128 hexadecimal digits>": a path as a URL's path is written (visible ASCII, from a
// slash), one space, the hash.
std::optional<Entry> parse_line(std::string_view line) {
  constexpr std::size_t kDigits = 2 * std::tuple_size_v<sign::Digest>;
  // The line is measured from its end, as the hash has a fixed length. The shortest one has 130
  // characters: a path of one, the space at index 1, and 128 digits. The size is tested first,
  // which keeps the index in range and the path non-empty for front().
  if (line.size() < kDigits + 2 || line[line.size() - kDigits - 1] != ' ') return std::nullopt;
  const std::string_view path = line.substr(0, line.size() - kDigits - 1);
  const std::string_view digits = line.substr(line.size() - kDigits);
  // A space within the path is refused as well, so two spaces before the hash do not pass. Bytes
  // above ASCII fail whether char is signed (negative) or not (over 0x7f).
  if (path.front() != '/' ||
      !std::all_of(path.begin(), path.end(), [](char c) { return c > 0x20 && c < 0x7f; })) {
    return std::nullopt;
  }
  Entry entry{std::string(path), {}};
  // Two digits make a byte, the high half first: "a3" is 10 << 4 | 3, which is 163.
  for (std::size_t i = 0; i < entry.hash.size(); ++i) {
    const auto high = hex_digit(digits[2 * i]);
    const auto low = hex_digit(digits[2 * i + 1]);
    if (!high || !low) return std::nullopt;
    entry.hash[i] = static_cast<unsigned char>(*high << 4 | *low);
  }
  return entry;
}

// The lines of the text, each ending with "\n" (or "\r\n"), the last one too.
Expected<std::vector<Entry>, Fault> parse_text(std::string_view text) {
  std::vector<Entry> entries;
  // Lines count from 1, as the messages name them. An empty text is no fault: it gives no entries,
  // and each later lookup then finds nothing.
  for (std::size_t number = 1; !text.empty(); ++number) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return fault_of(fault::Malformed{number});
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    // Only one is dropped; a second would stand among the digits and make the line malformed.
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::optional<Entry> entry = parse_line(line);
    if (!entry) return fault_of(fault::Malformed{number});
    // Refused even when both hashes agree. hash_for() returns the first match, so a second line
    // for a path would otherwise be ignored without a word.
    const bool repeated = std::any_of(entries.begin(), entries.end(),
                                      [&](const Entry& e) { return e.path == entry->path; });
    if (repeated) return fault_of(fault::Repeated{number, std::move(entry->path)});
    entries.push_back(std::move(*entry));
  }
  return entries;
}

// The tolerance as the messages name it: "1 hour".
std::string skew_text() {
  // Whole hours only: 7200 seconds reads "2 hours", but 5400 would read "1 hour", so the limit has
  // to be a multiple of 3600 for the messages to be exact.
  const std::uint64_t hours = limits::kClockSkewSeconds / 3600;
  return std::to_string(hours) + (hours == 1 ? " hour" : " hours");
}

// Matches the id alone and verifies nothing, so it may choose the words of a refusal but must not
// let a signature in.
bool is_release_key(std::span<const sign::PublicKey> keys, const sign::KeyId& id) {
  return std::any_of(keys.begin(), keys.end(),
                     [&](const sign::PublicKey& k) { return k.id == id; });
}

}  // namespace

// Compares the path byte by byte, with no decoding or change of case. At most one entry can match
// in a statement from believe(), since parse_text() refuses repeats.
std::optional<sign::Digest> Statement::hash_for(std::string_view path) const {
  for (const Entry& entry : entries) {
    if (entry.path == path) return entry.hash;
  }
  return std::nullopt;
}

Expected<Statement, Fault> believe(const Evidence& evidence) {
  // Hashed exactly as served, line endings included, before anything is split or trimmed.
  sign::Blake2b512 hash;
  hash.update(std::span<const char>(evidence.text.data(), evidence.text.size()));
  const auto accepted = sign::check({evidence.keys, evidence.signature, hash.finish(),
                                     layout::kFreshnessStatement, std::nullopt});
  if (!accepted) {
    // Null for any other refusal, which leaves release_key false. fault_text() relies on this: it
    // takes the UntrustedKey out of the refusal whenever release_key is set.
    const auto* untrusted = std::get_if<sign::refusal::UntrustedKey>(&accepted.error());
    return fault_of(fault::NotSigned{
        accepted.error(), untrusted && is_release_key(evidence.release_keys, untrusted->key_id)});
  }
  // Both times are under the global signature, which sign::check verified.
  const std::optional<sign::Signature> signature = sign::parse_signature(evidence.signature);
  const auto signed_at = sign::comment_timestamp(signature->trusted_comment);
  if (!signed_at) return fault_of(fault::NoTime{});
  const auto expires = sign::comment_number(signature->trusted_comment, "expires");
  if (!expires) return fault_of(fault::NoExpiry{});

  const std::uint64_t now = evidence.now;
  // Compared before subtracting, because the unsigned difference would wrap when the signing time
  // is in the past. With a tolerance of 3600 and now at 10000, a time of 13600 passes and 13601 is
  // refused.
  if (*signed_at > now && *signed_at - now > limits::kClockSkewSeconds) {
    return fault_of(fault::FromTheFuture{*signed_at, now});
  }
  // An equal time passes, so the same statement can be believed again on later runs. No tolerance
  // is needed, as both times come from signatures and not from this machine's clock.
  if (evidence.accepted_at && *signed_at < *evidence.accepted_at) {
    return fault_of(fault::Older{*signed_at, *evidence.accepted_at});
  }
  // The tolerance works the other way here: with 3600 allowed and an expiry of 20000, the
  // statement still passes at 23600 and is refused at 23601.
  if (now > *expires && now - *expires > limits::kClockSkewSeconds) {
    return fault_of(fault::Expired{*signed_at, *expires});
  }
  auto entries = parse_text(evidence.text);
  // Already a Fault, so it is passed on without fault_of().
  if (!entries) return Unexpected(std::move(entries).error());
  return Statement{*signed_at, *expires, std::move(*entries)};
}

// Each cause has its own overload, and std::visit does not compile while one lacks it, so a cause
// added to Fault needs its words here.
std::string fault_text(const Fault& fault) {
  struct Words {
    std::string operator()(const fault::NotSigned& f) const {
      if (f.release_key) {
        const auto& untrusted = std::get<sign::refusal::UntrustedKey>(f.refusal);
        return "is not signed by a key of the freshness statement: the signature was made by key " +
               sign::key_id_text(untrusted.key_id) + ", which this build trusts for releases only";
      }
      return refusal_text(f.refusal);
    }
    std::string operator()(const fault::NoTime&) const {
      return "carries no time: its trusted comment has no timestamp: field";
    }
    std::string operator()(const fault::NoExpiry&) const {
      return "carries no expiry: its trusted comment has no expires: field in seconds since 1970";
    }
    std::string operator()(const fault::Malformed& f) const {
      return "cannot be read: its line " + std::to_string(f.line) +
             " is not a package's path, one space and its BLAKE2b-512 hash in hexadecimal, "
             "ending with a line break";
    }
    std::string operator()(const fault::Repeated& f) const {
      return "cannot be read: its line " + std::to_string(f.line) + " names " +
             message::quoted(f.path) + " again";
    }
    std::string operator()(const fault::FromTheFuture& f) const {
      return "was signed at " + time_text(f.signed_at) + ", more than " + skew_text() +
             " after this machine's time, " + time_text(f.now) +
             ": this machine's clock is behind; set it right";
    }
    std::string operator()(const fault::Older& f) const {
      return "is older than the last one this installation believed: it was signed at " +
             time_text(f.signed_at) + ", the last one at " + time_text(f.accepted_at) +
             "; the update server, a mirror or a cache serves an old statement";
    }
    std::string operator()(const fault::Expired& f) const {
      return "expired at " + time_text(f.expires) + " (it was signed at " + time_text(f.signed_at) +
             "; " + skew_text() +
             " is allowed for clocks that differ): the publisher may have stopped re-signing it, "
             "or the update server, a mirror or a cache keeps serving an old one; no update is "
             "taken until a current one is served";
    }
  };
  return std::visit(Words{}, fault);
}

// Makes no comparison itself: the caller must already have found that nothing was offered and that
// the hashes differ.
std::string held_back_text(std::string_view package_url, const Statement& statement) {
  const std::string at = time_text(statement.signed_at);
  return "the update server, a mirror or a cache serves an older release than the one published "
         "at " +
         at + ": the update check of " + message::quoted(package_url) +
         " offered no newer package, but the freshness statement signed then names another one "
         "there than the installed package";
}

std::string not_current_text(std::uint64_t signed_at) {
  return "is not the current release: the freshness statement signed at " + time_text(signed_at) +
         " names another file there";
}

// Quotes the path just as it was looked up, which is the spelling an entry needs in order to
// match.
std::string unnamed_text(std::string_view statement_url, std::string_view path,
                         std::uint64_t signed_at) {
  return "the freshness statement from " + message::quoted(statement_url) + " (signed at " +
         time_text(signed_at) + ") names no package at " + message::quoted(path) +
         ": the publisher must list every package that installations follow";
}

}  // namespace keelpost::freshness
