/*
 * Decides whether a received file may be used, by checking a minisign signature that lies beside
 * it on the server. The key lists built into the program are parsed on first use and kept for the
 * whole run, so a list that does not read gives the same error each time. A body is hashed while
 * it is written, and that hash then goes with the fetched signature, the served name and an
 * optional earliest time to sign::check. Findings travel as variants until the text functions at
 * the end turn them into the rest of a sentence.
 */
#include "update/signature.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include "http/client.hpp"
#include "layout.hpp"
#include "limits.hpp"
#include "output.hpp"
#include "stop.hpp"
#include "transfer/transfer.hpp"
#include "transfer/transfer_steps.hpp"
#include "url/url.hpp"

namespace keelpost {
namespace {

// The keys of this build, read once.
const Expected<std::vector<sign::PublicKey>, std::string>& keys_of_this_build() {
  // A function-local static is initialised once, even with several threads, and keeps a failure as
  // well as a success. The references handed out by trusted_keys therefore stay valid for the
  // whole run.
  static const Expected<std::vector<sign::PublicKey>, std::string> keys =
      read_trusted_keys(KEELPOST_TRUSTED_KEYS);
  return keys;
}

const Expected<std::vector<sign::PublicKey>, std::string>& freshness_keys_of_this_build() {
  // The second argument only changes the wording of the error, so that a bad entry is reported as
  // a freshness key and not as a trusted one.
  static const Expected<std::vector<sign::PublicKey>, std::string> keys =
      read_trusted_keys(KEELPOST_FRESHNESS_KEYS, "freshness key");
  return keys;
}

}  // namespace

Expected<void, std::string> start_signatures() {
  // With no trusted keys this returns before libsodium is started and before the freshness list is
  // read.
  if (std::string_view(KEELPOST_TRUSTED_KEYS).empty()) return {};
  if (!sign::initialise()) {
    return Unexpected(std::string("cannot start libsodium, which checks the signatures"));
  }
  // Parsing both lists here turns a bad key into a returned error at start-up; met later, the same
  // error would be thrown as Stop by the accessors below.
  if (const auto& keys = keys_of_this_build(); !keys) return Unexpected(keys.error());
  if (const auto& keys = freshness_keys_of_this_build(); !keys) return Unexpected(keys.error());
  return {};
}

const std::vector<sign::PublicKey>& trusted_keys() {
  const auto& keys = keys_of_this_build();
  if (!keys) throw Stop(keys.error());
  return *keys;
}

const std::vector<sign::PublicKey>& freshness_keys() {
  const auto& keys = freshness_keys_of_this_build();
  if (!keys) throw Stop(keys.error());
  return *keys;
}

Expected<std::vector<sign::PublicKey>, std::string> read_trusted_keys(std::string_view list,
                                                                      std::string_view what) {
  std::vector<sign::PublicKey> keys;
  while (!list.empty()) {
    // For "A B" the first pass finds the space at 1, takes "A" and leaves "B"; the second finds
    // none, and substr(0, npos) takes all that is left. A trailing space is harmless, but a
    // leading or doubled one yields an empty entry, which goes to parse_public_key like any other.
    const std::size_t end = list.find(' ');
    const std::string_view text = list.substr(0, end);
    std::optional<sign::PublicKey> key = sign::parse_public_key(text);
    if (!key) {
      // Each earlier entry was added to `keys`, so size() + 1 is the position of the bad one,
      // counted from 1. One bad entry discards the whole list.
      return Unexpected(std::string(what) + " " + std::to_string(keys.size() + 1) +
                        " of this build is not a minisign public key: " + message::quoted(text));
    }
    keys.push_back(*key);
    // npos has to be tested first: npos + 1 wraps to 0, and substr(0) would give back the same
    // list for ever.
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
  }
  return keys;
}

Expected<HashedFile, TransferFailure> receive_hashed(http::Response answer, std::string_view url,
                                                     const Destination& destination,
                                                     sign::HashingThread& hasher) {
  // The callback borrows `hasher`, which the caller has to keep alive during the transfer.
  TransferOutcome outcome =
      receive_answer(std::move(answer), url, destination,
                     [&hasher](std::span<const char> bytes) { hasher.add(bytes); });
  if (!outcome) return Unexpected(std::move(outcome).error());
  // The hash is finished only for a body that arrived whole; a failed transfer has returned above
  // without one.
  return HashedFile{std::move(*outcome), hasher.finish()};
}

Expected<std::string, NoSignature> fetch_signature(std::string_view signature_url) {
  return fetch_small(signature_url, limits::kSignatureLimit);
}

Expected<std::string, NoSignature> fetch_small(std::string_view url, std::size_t limit) {
  http::Client client(kClientLimits);
  client.limit_time(limits::kStallLimit);
  auto response = client.send(http::Method::Get, url);
  if (!response) return Unexpected<NoSignature>(no_signature::RequestFailed{response.error()});
  // The coding is looked at before the status, so an encoded 404 is reported as Encoded and not as
  // NotServed.
  if (auto coding = transfer_steps::content_coding(*response)) {
    return Unexpected<NoSignature>(no_signature::Encoded{std::move(*coding)});
  }
  if (response->status() != 200) {
    return Unexpected<NoSignature>(no_signature::NotServed{response->status()});
  }
  // A declared length saves reading a body that is too large, and one equal to the limit still
  // passes. A missing length is no refusal, since the loop below counts what really arrives.
  if (auto length = response->content_length(); length && *length > limit) {
    // The body is released unread, which ends the transfer.
    return Unexpected<NoSignature>(no_signature::TooLarge{});
  }
  http::Body body = std::move(*response).into_body();
  std::string text;
  while (true) {
    http::Body::Item item = body.next();
    switch (item.kind) {
      case http::Body::Kind::Data:
        // Tested before appending, so `text` never outgrows the limit. With a limit of 8192 and
        // 8000 bytes held, a piece of 192 is taken and one of 193 is refused.
        if (text.size() + item.data.size() > limit) {
          return Unexpected<NoSignature>(no_signature::TooLarge{});
        }
        text.append(item.data.data(), item.data.size());
        break;
      case http::Body::Kind::Error:
        return Unexpected<NoSignature>(
            no_signature::RequestFailed{item.error.value_or(http::Error{})});
      case http::Body::Kind::End:
        // An empty 200 body comes back as an empty string, not as a failure; judging the content
        // is left to the caller.
        return text;
    }
  }
}

Expected<std::string, SignatureRefusal> check_signature_of(std::string_view what,
                                                           std::string_view url,
                                                           const sign::Digest& hash,
                                                           std::optional<std::uint64_t> floor) {
  // Ends in a space because each refusal goes on with a verb: "the package from '<url>' " and then
  // "has no signature: ...".
  const std::string subject = std::string(what) + " from " + message::quoted(url) + " ";
  const std::string signature_url = std::string(url) + std::string(layout::kSignatureSuffix);
  Expected<std::string, NoSignature> signature = fetch_signature(signature_url);
  if (!signature) {
    return Unexpected(SignatureRefusal{
        subject + "has no signature: " + no_signature_text(signature.error(), signature_url)});
  }
  const std::string name = served_name(url);
  const auto accepted = sign::check({trusted_keys(), *signature, hash, name, floor});
  if (!accepted) {
    // The online key of the freshness statement signs nothing that is installed: said as such.
    const auto* untrusted = std::get_if<sign::refusal::UntrustedKey>(&accepted.error());
    // Reached for every kind of refusal, and it throws Stop if the freshness list does not read. A
    // match changes only the wording: the file is refused either way.
    const auto& statement_keys = freshness_keys();
    if (untrusted &&
        std::any_of(statement_keys.begin(), statement_keys.end(),
                    [&](const sign::PublicKey& k) { return k.id == untrusted->key_id; })) {
      return Unexpected(SignatureRefusal{
          subject + "is not signed by a trusted key: the signature was made by key " +
          sign::key_id_text(untrusted->key_id) +
          ", which this build trusts for the freshness statement only"});
    }
    // FileMismatch alone sets other_file, which lets a caller tell a signature made for other
    // bytes from the remaining causes.
    return Unexpected(
        SignatureRefusal{subject + refusal_text(accepted.error()),
                         std::holds_alternative<sign::refusal::FileMismatch>(accepted.error())});
  }
  // Moved only now that the check has read it; the returned type differs from that of `signature`,
  // so the move is spelled out to avoid a copy.
  return std::move(*signature);
}

Expected<std::string, std::string> check_signature(std::string_view what, std::string_view url,
                                                   const sign::Digest& hash,
                                                   std::optional<std::uint64_t> floor) {
  auto checked = check_signature_of(what, url, hash, floor);
  // Drops the other_file flag, for callers that only need the line to show.
  if (!checked) return Unexpected(std::move(checked.error().line));
  return std::move(*checked);
}

std::string served_name(std::string_view url) {
  std::optional<url::Url> parsed = url::parse(url);
  // A URL that does not parse is cut as plain text instead, so a name always comes out.
  std::string path = parsed ? parsed->pathname() : std::string(url);
  std::string_view segment = path;
  // Without a slash rfind gives npos, npos + 1 wraps to 0 and nothing is removed. For
  // "/a/b%2Dc.jar" the last slash is at 2, three characters go, and "b%2Dc.jar" decodes to
  // "b-c.jar". A path that ends in a slash gives an empty name.
  segment.remove_prefix(std::min(segment.size(), segment.rfind('/') + 1));
  // Decoding follows the cut, so an encoded slash (%2F) cannot move the place where the name
  // starts.
  return url::percent_decode(segment);
}

std::string refusal_text(const sign::Refusal& refusal) {
  struct Words {
    std::string operator()(const sign::refusal::NotMinisign&) const {
      return "is not signed by a trusted key: what was served as its signature is not a minisign "
             "signature";
    }
    std::string operator()(const sign::refusal::Legacy& r) const {
      return "is not signed by a trusted key: its signature (key " + sign::key_id_text(r.key_id) +
             ") is of minisign's legacy kind, which is not accepted; the publisher must sign it "
             "again with a current minisign";
    }
    std::string operator()(const sign::refusal::UntrustedKey& r) const {
      return "is not signed by a trusted key: the signature was made by key " +
             sign::key_id_text(r.key_id) + ", which this build does not trust";
    }
    std::string operator()(const sign::refusal::FileMismatch& r) const {
      return "does not match its signature: it is not the file that key " +
             sign::key_id_text(r.key_id) + " signed";
    }
    std::string operator()(const sign::refusal::CommentMismatch& r) const {
      return "is not signed by a trusted key: the trusted comment of its signature was not "
             "signed by key " +
             sign::key_id_text(r.key_id) + " (it was changed after signing)";
    }
    std::string operator()(const sign::refusal::OtherFile& r) const {
      if (!r.signed_name) {
        return "is signed for another file: its signature names no file, and it is served as " +
               message::quoted(r.served_name);
      }
      return "is signed for another file: its signature is for " + message::quoted(*r.signed_name) +
             ", and it is served as " + message::quoted(r.served_name);
    }
    std::string operator()(const sign::refusal::Older& r) const {
      std::string installed = "the installed package was signed at " + time_text(r.installed_at);
      // A signature without a time cannot show that it is new enough, so it is worded as older
      // too.
      if (!r.signed_at) {
        return "is older than the installed package: its signature carries no time, and " +
               installed;
      }
      return "is older than the installed package: it was signed at " + time_text(*r.signed_at) +
             ", " + installed;
    }
  };
  // Words has one overload per cause and no catch-all, so a new alternative of the variant needs
  // its own wording here before this compiles.
  return std::visit(Words{}, refusal);
}

std::string no_signature_text(const NoSignature& why, std::string_view signature_url) {
  struct Words {
    std::string where;
    std::string operator()(const no_signature::RequestFailed& r) const {
      return "the request for " + where + " failed: " + http::describe(r.error);
    }
    std::string operator()(const no_signature::NotServed& r) const {
      return where + " answered " + std::to_string(r.status);
    }
    std::string operator()(const no_signature::TooLarge&) const {
      // Names the limit of fetch_signature. TooLarge does not carry the limit that was exceeded,
      // so this sentence does not suit a fetch_small call with another one.
      return where + " is larger than " + std::to_string(limits::kSignatureLimit / 1024) +
             " KiB, which no signature is";
    }
    std::string operator()(const no_signature::Encoded& r) const {
      return where + ": " + transfer_steps::encoded_answer(r.coding);
    }
  };
  return std::visit(Words{message::quoted(signature_url)}, why);
}

std::string time_text(std::uint64_t seconds) {
  constexpr std::uint64_t kYear10000 = 253402300800;  // 10000-01-01 00:00:00 UTC
  std::string number = std::to_string(seconds);
  // Besides keeping the year at four digits, this bounds the value before it is cast to a signed
  // type below.
  if (seconds >= kYear10000) return "timestamp " + number;
  using namespace std::chrono;
  sys_seconds time{std::chrono::seconds(static_cast<std::int64_t>(seconds))};
  // Rounds down to midnight, and what remains is the time of day: 1797349562 is 20802 whole days
  // and 56762 seconds, which is 15:46:02.
  sys_days day = floor<days>(time);
  year_month_day date{day};
  hh_mm_ss clock{time - day};
  char text[32];
  // The casts match each argument to its format, as snprintf cannot take the chrono types. The
  // text is 23 characters long, so it fits the buffer with its terminator.
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02ld:%02ld:%02ld UTC", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), long(clock.hours().count()),
                long(clock.minutes().count()), long(clock.seconds().count()));
  return std::string(text) + " (" + number + ")";
}

}  // namespace keelpost
