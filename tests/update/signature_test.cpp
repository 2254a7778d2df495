/*
 * Checks the words and names used around a package's signature: the file name taken from a URL,
 * the text for each kind of refusal, the text for a signature that could not be fetched, the form
 * of a signing time, and the reading of the build's key list. Expected texts are written out in
 * full, so a change of wording in the code has to be made here as well. Key ids come from the
 * public key files in the test data.
 */
#include "update/signature.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "../sign/fixtures.hpp"
#include "limits.hpp"
#include "text/quote.hpp"

namespace keelpost {
namespace {

using sign::fixtures::line;

constexpr const char* kA = "221313E5DDB1818C";  // the id of tests/data/minisign/a.pub

// "'text'", built so that GCC 12 sees no overlapping copy where there is none (-Wrestrict).
std::string in_quotes(std::string_view text) {
  std::string quoted = "'";
  quoted.append(text);
  quoted += '\'';
  return quoted;
}

sign::KeyId key_id_of(const char* file) {
  std::optional<sign::PublicKey> key = sign::parse_public_key(line(file, 1));
  // ASSERT_TRUE cannot be used in a function that returns a value, so a key that does not parse is
  // recorded as a failure and a default id is returned; the calling test runs on.
  EXPECT_TRUE(key.has_value()) << file;
  return key ? key->id : sign::KeyId{};
}

// The name a signature must carry is the one the URL serves the file under, as the URL parser
// reads the path, then percent-decoded.
TEST(ServedName, IsTheLastPathSegmentDecoded) {
  // The order of splitting and decoding shows in the cases: %2F becomes a slash only after the
  // last segment is taken, so 'quorlan-a%2Fb-latest.jar' stays one name, while a real slash or a
  // backslash starts a new segment. The query and the fragment are not part of the name. A percent
  // sign without two hex digits after it, as in '%zz', '%4-' or a final '%', is kept as it is.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://updates.example/quorlan-2.4-latest.jar", "quorlan-2.4-latest.jar"},
      {"https://updates.example/sync.cmd", "sync.cmd"},
      {"https://updates.example/quorlan-2%204-latest.jar", "quorlan-2 4-latest.jar"},
      {"https://updates.example/quorlan-a%2Fb-latest.jar", "quorlan-a/b-latest.jar"},
      {"https://updates.example/quorlan-a/b-latest.jar", "b-latest.jar"},
      {"https://updates.example/quorlan-a\\b-latest.jar", "b-latest.jar"},
      {"https://updates.example/quorlan-x?y-latest.jar", "quorlan-x"},
      {"https://updates.example/quorlan-x#y-latest.jar", "quorlan-x"},
      {"https://updates.example/quorlan-%zz-%4-latest.jar%", "quorlan-%zz-%4-latest.jar%"},
      {"https://updates.example/quorlan-../x.jar", "x.jar"},
      {"https://updates.example/quorlan-\xC3\xA9-latest.jar", "quorlan-\xC3\xA9-latest.jar"},
  };
  for (const auto& [url, name] : cases) EXPECT_EQ(served_name(url), name) << url;
}

TEST(RefusalText, EachRefusalSaysWhatIsWrong) {
  const sign::KeyId a = key_id_of("a.pub");
  const std::string by_a(kA);
  // The texts begin with a verb and have no subject, so whoever prints one has to put the name of
  // the package in front. A missing value has its own wording: OtherFile without a signed name
  // says that the signature names no file, and Older without a time says that it carries none.
  const std::vector<std::pair<sign::Refusal, std::string>> cases = {
      {sign::refusal::NotMinisign{},
       "is not signed by a trusted key: what was served as its signature is not a minisign "
       "signature"},
      {sign::refusal::Legacy{a},
       "is not signed by a trusted key: its signature (key " + by_a +
           ") is of minisign's legacy kind, which is not accepted; the publisher must sign it "
           "again with a current minisign"},
      {sign::refusal::UntrustedKey{a},
       "is not signed by a trusted key: the signature was made by "
       "key " +
           by_a + ", which this build does not trust"},
      {sign::refusal::FileMismatch{a},
       "does not match its signature: it is not the file that key " + by_a + " signed"},
      {sign::refusal::CommentMismatch{a},
       "is not signed by a trusted key: the trusted comment of its signature was not signed by "
       "key " +
           by_a + " (it was changed after signing)"},
      {sign::refusal::OtherFile{"sync.cmd", "quorlan.jar"},
       "is signed for another file: its signature is for 'sync.cmd', and it is served as "
       "'quorlan.jar'"},
      {sign::refusal::OtherFile{std::nullopt, "quorlan.jar"},
       "is signed for another file: its signature names no file, and it is served as "
       "'quorlan.jar'"},
      {sign::refusal::Older{1000000000, 1797349863},
       "is older than the installed package: it was signed at 2001-09-09 01:46:40 UTC "
       "(1000000000), the installed package was signed at 2026-12-15 15:51:03 UTC "
       "(1797349863)"},
      {sign::refusal::Older{std::nullopt, 1797349863},
       "is older than the installed package: its signature carries no time, and the installed "
       "package was signed at 2026-12-15 15:51:03 UTC (1797349863)"},
  };
  for (const auto& [refusal, text] : cases) EXPECT_EQ(refusal_text(refusal), text);
}

// A name from the server is quoted as every stop line quotes outside text: cut to a readable
// length here, its control characters written out when the stop line is (quote::escaped).
TEST(RefusalText, NamesCannotBreakTheLine) {
  // The line break and the byte 0x7f are written out, but the backslash in the name stays single,
  // so the shown text cannot be turned back into the name without doubt.
  EXPECT_EQ(quote::escaped(refusal_text(sign::refusal::OtherFile{"a\nb\\c\x7f", "quorlan.jar"})),
            "is signed for another file: its signature is for 'a\\nb\\c\\x7f', and it is "
            "served as 'quorlan.jar'");
  // One byte past the limit is the shortest name that is cut. The count in brackets is the length
  // of the whole name, not of the part shown.
  const std::string long_name(limits::kMaxQuotedBytes + 1, 'x');
  EXPECT_EQ(refusal_text(sign::refusal::OtherFile{long_name, "quorlan.jar"}),
            "is signed for another file: its signature is for '" +
                long_name.substr(0, limits::kMaxQuotedBytes) + "... (" +
                std::to_string(long_name.size()) + " bytes)', and it is served as 'quorlan.jar'");
}

TEST(NoSignatureText, NamesTheSignaturesUrlAndWhy) {
  const std::string url = "https://updates.example/sync.cmd.minisig";
  EXPECT_EQ(no_signature_text(no_signature::NotServed{404}, url), in_quotes(url) + " answered 404");
  EXPECT_EQ(no_signature_text(no_signature::TooLarge{}, url),
            in_quotes(url) + " is larger than 8 KiB, which no signature is");
  // The error's own message is empty here, so the words after 'failed:' come from its kind, Cut.
  EXPECT_EQ(
      no_signature_text(no_signature::RequestFailed{{http::ErrorKind::Cut, 0, "", 0}}, url),
      "the request for '" + url + "' failed: the connection broke before the whole answer arrived");
  const std::string long_url = "https://updates.example/" + std::string(400, 'v') + ".minisig";
  EXPECT_EQ(no_signature_text(no_signature::NotServed{500}, long_url),
            in_quotes(quote::shortened(long_url, limits::kMaxQuotedBytes)) + " answered 500");
}

TEST(TimeText, DateAndSecondsUpToTheYear9999) {
  EXPECT_EQ(time_text(0), "1970-01-01 00:00:00 UTC (0)");
  // 29 February 2000 exists because a year divisible by 400 is a leap year, although other full
  // centuries are not.
  EXPECT_EQ(time_text(951782400), "2000-02-29 00:00:00 UTC (951782400)");
  EXPECT_EQ(time_text(253402300799), "9999-12-31 23:59:59 UTC (253402300799)");
  // One second after the last date with a four-digit year, the text turns to the bare number. A
  // signature's time can be any 64-bit value, so even UINT64_MAX must give a text.
  EXPECT_EQ(time_text(253402300800), "timestamp 253402300800");
  EXPECT_EQ(time_text(UINT64_MAX), "timestamp 18446744073709551615");
}

// The build's list of keys: every key read, or the first that does not read named, never fewer
// keys trusted in silence.
TEST(TrustedKeys, ReadsEveryKeyOrNamesTheOneThatDoesNot) {
  const std::string a = line("a.pub", 1);
  const std::string b = line("b.pub", 1);
  // Keys are separated by a space and keep their order, which the two id checks below rely on.
  auto both = read_trusted_keys(a + " " + b);
  ASSERT_TRUE(both) << both.error();
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ(sign::key_id_text((*both)[0].id), kA);
  EXPECT_EQ((*both)[1].id, key_id_of("b.pub"));
  // An empty list is a valid result with no keys in it, not an error.
  auto none = read_trusted_keys("");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Without its first character the second key no longer reads, and the good first key does not
  // save the list: the whole result is an error. The error counts keys from 1, so this one is key
  // 2.
  auto broken = read_trusted_keys(a + " " + b.substr(1));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(),
            "trusted key 2 of this build is not a minisign public key: '" + b.substr(1) + "'");
}

}  // namespace
}  // namespace keelpost
