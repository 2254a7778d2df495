/*
 * Tests the rules by which a signed list of package hashes is believed or refused, and the
 * sentence that each refusal turns into. Statements are built in memory: a seeded key signs a text
 * together with a trusted comment, and that comment carries the signing time, the file name and
 * the expiry. Both tests of believing go through one helper, which always trusts the same
 * statement key and the same release key, so a case varies only the text, the signature, the last
 * accepted time and the clock. Time is passed in as a number, so results do not depend on when the
 * tests run.
 */
#include "update/freshness_rules.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <string>
#include <vector>

#include "../sign/fixtures.hpp"
#include "limits.hpp"

namespace keelpost::freshness {
namespace {

// A key pair made from a seed, and statements signed with it in minisign's form: the Ed25519
// signature of the text's BLAKE2b-512 hash ("ED"), and the global signature of that signature
// followed by the trusted comment. (The process tests sign with minisign itself.)
struct TestKey {
  sign::PublicKey public_key;
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};

  // The same seed byte gives the same pair on every run. The id is filled with that byte too
  // rather than drawn at random, so keys with different seeds also differ in id, and the expected
  // faults can name it.
  explicit TestKey(unsigned char seed_byte) {
    std::array<unsigned char, crypto_sign_SEEDBYTES> seed;
    seed.fill(seed_byte);
    crypto_sign_seed_keypair(public_key.key.data(), secret.data(), seed.data());
    public_key.id.fill(seed_byte);
  }

  std::string base64(const std::vector<unsigned char>& bytes) const {
    // The length macro counts the terminating NUL: 74 bytes need 100 characters, so the buffer is
    // 101 long and is cut back by one afterwards.
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);  // its NUL
    return text;
  }

  // Returns the whole signature file as text. The comment goes in as given, without its "trusted
  // comment: " prefix, so a case can leave out or spoil a field and still have a valid signature
  // over it.
  std::string sign(std::string_view text, const std::string& comment) const {
    sign::Blake2b512 hash;
    hash.update(std::span<const char>(text.data(), text.size()));
    // The first signature covers the 64-byte hash, not the text itself, which is what the "ED"
    // marker below announces.
    const sign::Digest digest = hash.finish();
    std::array<unsigned char, crypto_sign_BYTES> signature;
    crypto_sign_detached(signature.data(), nullptr, digest.data(), digest.size(), secret.data());
    // The decoded line is 2 bytes of marker, 8 of key id and 64 of signature. The id is what tells
    // a verifier which key to look for.
    std::vector<unsigned char> line = {'E', 'D'};
    line.insert(line.end(), public_key.id.begin(), public_key.id.end());
    line.insert(line.end(), signature.begin(), signature.end());
    // The second signature covers the 64 bare signature bytes, without marker or id, followed by
    // the comment. This ties the comment to this one signature, so its times cannot be moved to
    // another statement.
    std::vector<unsigned char> signed_comment(signature.begin(), signature.end());
    signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
    std::array<unsigned char, crypto_sign_BYTES> global;
    crypto_sign_detached(global.data(), nullptr, signed_comment.data(), signed_comment.size(),
                         secret.data());
    return "untrusted comment: signature from a test key\n" + base64(line) +
           "\ntrusted comment: " + comment + "\n" +
           base64(std::vector<unsigned char>(global.begin(), global.end())) + "\n";
  }
};

const TestKey kStatementKey(1);
const TestKey kReleaseKey(2);
const TestKey kOtherKey(3);

constexpr std::uint64_t kSigned = 1797349562;  // 2026-12-15 15:46:02 UTC
// Seven days of validity, 1797954362 in seconds, a value the expected texts below spell out.
constexpr std::uint64_t kExpires = kSigned + 7 * 86400;
constexpr std::uint64_t kSkew = limits::kClockSkewSeconds;

// The default arguments give a valid comment, so a case names only the field it changes. Fields
// are separated by tabs.
std::string comment(std::uint64_t signed_at = kSigned, std::uint64_t expires = kExpires,
                    std::string_view file = "keelpost-freshness.txt") {
  return "timestamp:" + std::to_string(signed_at) + "\tfile:" + std::string(file) +
         "\texpires:" + std::to_string(expires);
}

// Two digits a byte and one place for the NUL that libsodium writes: 129 characters for a 64-byte
// hash, 128 after the last is dropped.
std::string hex_of(const sign::Digest& digest) {
  std::string text(2 * digest.size() + 1, '\0');
  sodium_bin2hex(text.data(), text.size(), digest.data(), digest.size());
  text.pop_back();
  return text;
}

// The first byte puts letters into the hexadecimal form: digest_of(2) reads "ab0202...". Without
// it there would be digits only, and the upper-case test would change nothing.
sign::Digest digest_of(unsigned char byte) {
  sign::Digest digest;
  digest.fill(byte);
  digest[0] = 0xab;
  return digest;
}

const std::string kTwo = "/quorlan-latest.jar " + hex_of(digest_of(1)) +
                         "\n/quorlan-2.4-latest.jar " + hex_of(digest_of(2)) + "\n";

// One statement with the circumstances in which it is judged. accepted_at is the signing time of
// the last statement believed; empty means there is none to compare with.
struct Case {
  const char* what;
  std::string text;
  std::string signature;
  std::optional<std::uint64_t> accepted_at;
  std::uint64_t now;
  // The fault found; nothing: the statement is believed.
  std::optional<Fault> fault;
};

// kOtherKey is in neither list, so its signatures stand for an unknown key, while the release key
// is recognised but not accepted for statements.
Expected<Statement, Fault> believe_case(const Case& c) {
  const std::array keys = {kStatementKey.public_key};
  const std::array release_keys = {kReleaseKey.public_key};
  return believe({c.text, c.signature, keys, release_keys, c.accepted_at, c.now});
}

// Each rule refuses what breaks it and lets through what keeps to it at its very edge.
TEST(Believe, EachRuleAtItsEdge) {
  // One signature serves many cases, because the time rules depend on the clock and on the
  // accepted time, not only on what was signed.
  const std::string good = kStatementKey.sign(kTwo, comment());
  const std::uint64_t during = kSigned + 86400;
  // Edges come in pairs one second apart: a clock at kSigned - kSkew passes, one second earlier
  // fails. The cases at UINT64_MAX catch wrapped sums: expiry plus tolerance would become a small
  // number and look long past, and clock plus tolerance would make an old statement seem signed in
  // the future. When a statement is both older and expired, Older must win.
  const std::vector<Case> cases = {
      {"a statement a day old", kTwo, good, std::nullopt, during, std::nullopt},
      {"by a release key", kTwo, kReleaseKey.sign(kTwo, comment()), std::nullopt, during,
       fault::NotSigned{sign::refusal::UntrustedKey{kReleaseKey.public_key.id}, true}},
      {"by a key this build does not know", kTwo, kOtherKey.sign(kTwo, comment()), std::nullopt,
       during, fault::NotSigned{sign::refusal::UntrustedKey{kOtherKey.public_key.id}, false}},
      {"its text changed after signing", kTwo + "/x.jar " + hex_of(digest_of(3)) + "\n", good,
       std::nullopt, during,
       fault::NotSigned{sign::refusal::FileMismatch{kStatementKey.public_key.id}}},
      {"signed for another file", kTwo,
       kStatementKey.sign(kTwo, comment(kSigned, kExpires, "quorlan.jar")), std::nullopt, during,
       fault::NotSigned{sign::refusal::OtherFile{"quorlan.jar", "keelpost-freshness.txt"}}},
      {"no signature at all", kTwo, "not a signature", std::nullopt, during,
       fault::NotSigned{sign::refusal::NotMinisign{}}},
      {"no timestamp", kTwo,
       kStatementKey.sign(kTwo, "file:keelpost-freshness.txt\texpires:" + std::to_string(kExpires)),
       std::nullopt, during, fault::NoTime{}},
      {"no expiry", kTwo,
       kStatementKey.sign(
           kTwo, "timestamp:" + std::to_string(kSigned) + "\tfile:keelpost-freshness.txt\thashed"),
       std::nullopt, during, fault::NoExpiry{}},
      {"an expiry that is no number", kTwo,
       kStatementKey.sign(kTwo, "timestamp:" + std::to_string(kSigned) +
                                    "\tfile:keelpost-freshness.txt\texpires:next-week"),
       std::nullopt, during, fault::NoExpiry{}},
      {"signed just within the tolerance ahead", kTwo, good, std::nullopt, kSigned - kSkew,
       std::nullopt},
      {"signed beyond the tolerance ahead", kTwo, good, std::nullopt, kSigned - kSkew - 1,
       fault::FromTheFuture{kSigned, kSigned - kSkew - 1}},
      {"as old as the one kept", kTwo, good, kSigned, during, std::nullopt},
      {"older than the one kept", kTwo, good, kSigned + 1, during,
       fault::Older{kSigned, kSigned + 1}},
      {"expired within the tolerance", kTwo, good, std::nullopt, kExpires + kSkew, std::nullopt},
      {"expired beyond the tolerance", kTwo, good, std::nullopt, kExpires + kSkew + 1,
       fault::Expired{kSigned, kExpires}},
      {"older and expired: a replay, said as such", kTwo, good, kSigned + 1, kExpires + kSkew + 1,
       fault::Older{kSigned, kSigned + 1}},
      {"an expiry at the end of time", kTwo, kStatementKey.sign(kTwo, comment(kSigned, UINT64_MAX)),
       std::nullopt, UINT64_MAX, std::nullopt},
      {"a clock at the end of time", kTwo, good, std::nullopt, UINT64_MAX,
       fault::Expired{kSigned, kExpires}},
  };
  for (const Case& c : cases) {
    const auto believed = believe_case(c);
    if (!c.fault) {
      // The streamed text is evaluated only when the assertion fails, so error() is never asked of
      // a believed statement.
      ASSERT_TRUE(believed) << c.what << ": " << fault_text(believed.error());
      EXPECT_EQ(believed->signed_at, kSigned) << c.what;
    } else {
      ASSERT_FALSE(believed) << c.what;
      EXPECT_EQ(believed.error(), *c.fault) << c.what << ": " << fault_text(believed.error());
    }
  }
}

// Only a signed text is read, and only the exact form: each line a path, one space and the hash,
// ending with a line break; a path named once.
TEST(Believe, ReadsTheListOfPackages) {
  const std::string h1 = hex_of(digest_of(1));
  const std::string h2 = hex_of(digest_of(2));
  std::string upper = h2;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Text {
    std::string text;
    std::optional<Fault> fault;
  };
  const std::vector<Text> texts = {
      {"", std::nullopt},
      {"/a.jar " + h1 + "\r\n/b.jar " + upper + "\n", std::nullopt},
      {"/a.jar " + h1, fault::Malformed{1}},
      {"/a.jar " + h1 + "\n\n", fault::Malformed{2}},
      {"/a.jar " + h1.substr(1) + "\n", fault::Malformed{1}},
      {"/a.jar " + h1 + "0\n", fault::Malformed{1}},
      {"/a.jar  " + h1 + "\n", fault::Malformed{1}},
      {"a.jar " + h1 + "\n", fault::Malformed{1}},
      {"/a b.jar " + h1 + "\n", fault::Malformed{1}},
      {"/a\x1b.jar " + h1 + "\n", fault::Malformed{1}},
      {"/a.jar\t" + h1 + "\n", fault::Malformed{1}},
      {" " + h1 + "\n", fault::Malformed{1}},
      {"/a.jar " + h1.substr(0, 127) + "g\n", fault::Malformed{1}},
      {"/a.jar " + h1 + "\n/b.jar " + h2 + "\n/a.jar " + h2 + "\n", fault::Repeated{3, "/a.jar"}},
  };
  for (const Text& t : texts) {
    // Each text is properly signed, and the clock stands at the signing time with nothing accepted
    // before, so any fault can come only from reading the list.
    const Case c{"",           t.text,  kStatementKey.sign(t.text, comment()),
                 std::nullopt, kSigned, std::nullopt};
    const auto believed = believe_case(c);
    if (t.fault) {
      ASSERT_FALSE(believed) << t.text;
      EXPECT_EQ(believed.error(), *t.fault) << t.text;
    } else {
      ASSERT_TRUE(believed) << t.text << fault_text(believed.error());
    }
  }
  const Case two{"", kTwo, kStatementKey.sign(kTwo, comment()), std::nullopt, kSigned, {}};
  const auto believed = believe_case(two);
  ASSERT_TRUE(believed);
  EXPECT_EQ(believed->hash_for("/quorlan-latest.jar"), digest_of(1));
  EXPECT_EQ(believed->hash_for("/quorlan-2.4-latest.jar"), digest_of(2));
  // Lookup needs the whole path: one character fewer, or a trailing space, finds nothing.
  EXPECT_EQ(believed->hash_for("/quorlan-2.4-latest.ja"), std::nullopt);
  EXPECT_EQ(believed->hash_for("/quorlan-2.4-latest.jar "), std::nullopt);
  EXPECT_EQ(believed->expires, kExpires);
}

TEST(FaultText, SaysWhatIsWrongAndWhatItMeans) {
  const std::string id = sign::key_id_text(kReleaseKey.public_key.id);
  // The first two entries hold the same key and differ only in the flag, which decides whether the
  // key is described as one for releases or as not trusted at all. In the clock entry the machine
  // is 7200 seconds behind the signing time, hence 13:46:02 against 15:46:02.
  const std::vector<std::pair<Fault, std::string>> cases = {
      {fault::NotSigned{sign::refusal::UntrustedKey{kReleaseKey.public_key.id}, true},
       "is not signed by a key of the freshness statement: the signature was made by key " + id +
           ", which this build trusts for releases only"},
      {fault::NotSigned{sign::refusal::UntrustedKey{kReleaseKey.public_key.id}, false},
       "is not signed by a trusted key: the signature was made by key " + id +
           ", which this build does not trust"},
      {fault::NoTime{}, "carries no time: its trusted comment has no timestamp: field"},
      {fault::NoExpiry{},
       "carries no expiry: its trusted comment has no expires: field in seconds since 1970"},
      {fault::Malformed{3},
       "cannot be read: its line 3 is not a package's path, one space and its BLAKE2b-512 hash in "
       "hexadecimal, ending with a line break"},
      {fault::Repeated{2, "/a\nb.jar"}, "cannot be read: its line 2 names '/a\nb.jar' again"},
      {fault::FromTheFuture{kSigned, kSigned - 7200},
       "was signed at 2026-12-15 15:46:02 UTC (1797349562), more than 1 hour after this "
       "machine's time, 2026-12-15 13:46:02 UTC (1797342362): this machine's clock is behind; "
       "set it right"},
      {fault::Older{kSigned, kSigned + 86400},
       "is older than the last one this installation believed: it was signed at 2026-12-15 "
       "15:46:02 UTC (1797349562), the last one at 2026-12-16 15:46:02 UTC (1797435962); the "
       "update server, a mirror or a cache serves an old statement"},
      {fault::Expired{kSigned, kExpires},
       "expired at 2026-12-22 15:46:02 UTC (1797954362) (it was signed at 2026-12-15 15:46:02 UTC "
       "(1797349562); 1 hour is allowed for clocks that differ): the publisher may have stopped "
       "re-signing it, or the update server, a mirror or a cache keeps serving an old one; no "
       "update is taken until a current one is served"},
  };
  // The whole sentence is compared, so any change of wording in fault_text has to be made here as
  // well.
  for (const auto& [fault, text] : cases) EXPECT_EQ(fault_text(fault), text);
}

}  // namespace
}  // namespace keelpost::freshness
