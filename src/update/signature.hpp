// What a build with trusted keys asks of every file it puts in place: the keys, the signature
// fetched from beside the file on the server, its check, and the words that say why a file is
// refused. The signature library finds; this is where the program words what it found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/expected.hpp"
#include "http/client.hpp"
#include "http/error.hpp"
#include "sign/check.hpp"
#include "sign/hashing_thread.hpp"
#include "sign/minisign.hpp"
#include "transfer/transfer.hpp"

namespace keelpost {

// Starts what the signature checks need, once, at start-up and before any other thread uses
// it: in a build with trusted keys, libsodium and the keys. Why not, as the stop line says it.
// A build without keys needs neither.
Expected<void, std::string> start_signatures();

// The keys this build trusts (KEELPOST_TRUSTED_KEYS); none: no file needs a signature. A key
// that does not read stops the run (the build checked every key, so the program was built
// wrongly): it must not run as if it trusted fewer keys.
const std::vector<sign::PublicKey>& trusted_keys();

// The keys this build trusts for the freshness statement alone (KEELPOST_FRESHNESS_KEYS), never
// for a file it installs; none: no statement is asked for. A key that does not read stops the
// run, as above.
const std::vector<sign::PublicKey>& freshness_keys();

// The keys of a list separated by spaces, as the build passes KEELPOST_TRUSTED_KEYS; or which
// one does not read: "trusted key 2 of this build is not a minisign public key: 'RWx'" (`what`
// names the list's kind: "trusted key", "freshness key").
Expected<std::vector<sign::PublicKey>, std::string> read_trusted_keys(
    std::string_view list, std::string_view what = "trusted key");

// A body that arrived whole, and the hash of the file it is in.
struct HashedFile {
  TransferDone done;
  sign::Digest hash;
};

// The body of `answer`, the answer to `url`, into `destination`, each byte of it also handed to
// `hasher`, which holds what the file starts with already (nothing, or the part it continues):
// the file, and the hash of all of it, once the body is whole. The one way a file whose
// signature is to be checked is received.
Expected<HashedFile, TransferFailure> receive_hashed(http::Response answer, std::string_view url,
                                                     const Destination& destination,
                                                     sign::HashingThread& hasher);

// Why there is no signature to check, one type per cause.
namespace no_signature {
struct RequestFailed {  // no answer, or its body broke off or took too long
  http::Error error;
};
struct NotServed {  // an answer other than 200
  std::uint16_t status = 0;
};
struct TooLarge {};  // larger than limits::kSignatureLimit
struct Encoded {     // in a content coding, which is never asked for
  std::string coding;
};
}  // namespace no_signature

using NoSignature = std::variant<no_signature::RequestFailed, no_signature::NotServed,
                                 no_signature::TooLarge, no_signature::Encoded>;

// GET of the signature file at `signature_url`, without display or messages: the body of a 200
// answer of at most limits::kSignatureLimit bytes. The request may take the stall limit at most,
// all of it: a signature is small, and one that trickles in is not waited for.
Expected<std::string, NoSignature> fetch_signature(std::string_view signature_url);

// The same GET for another small file, with its own limit: TooLarge beyond `limit` bytes.
Expected<std::string, NoSignature> fetch_small(std::string_view url, std::size_t limit);

// Whether the body that arrived whole from `url` (its hash, `hash`) carries a valid signature of
// a trusted key, fetched from beside it (`url` + ".minisig"), made no earlier than `floor`.
// Returns the signature's text to keep, or the one line that says why the file is refused,
// naming it (`what`: "the package", "sync.cmd") and its URL.
Expected<std::string, std::string> check_signature(std::string_view what, std::string_view url,
                                                   const sign::Digest& hash,
                                                   std::optional<std::uint64_t> floor);

// check_signature's refusal, and whether it is a valid signature of a trusted key made for
// other bytes: what a cache in front of the server hands out while it still holds an earlier
// release's signature beside a new file.
struct SignatureRefusal {
  std::string line;
  bool other_file = false;
};
Expected<std::string, SignatureRefusal> check_signature_of(std::string_view what,
                                                           std::string_view url,
                                                           const sign::Digest& hash,
                                                           std::optional<std::uint64_t> floor);

// The name a file is served under: the last segment of the URL's path, percent-decoded.
std::string served_name(std::string_view url);

// What the refusal says about the file, as the rest of a sentence that starts with the file and
// where it came from: "is not signed by a trusted key: the signature was made by key
// 1F2E3D4C5B6A7988, which this build does not trust". Names from the server are quoted and cut
// as in every stop line; the stop line escapes them when it is written.
std::string refusal_text(const sign::Refusal& refusal);

// Why there is no signature, after "has no signature: ": "'<url>' answered 404", "the request for
// '<url>' failed: <cause>", "'<url>' is larger than 8 KiB, which no signature is", "'<url>':
// the answer is encoded (gzip), which keelpost never asks for".
std::string no_signature_text(const NoSignature& why, std::string_view signature_url);

// Seconds since 1970 as "2026-12-15 15:46:02 UTC (1797349562)"; from the year 10000 on, only
// the number ("timestamp 253402300800").
std::string time_text(std::uint64_t seconds);

}  // namespace keelpost
