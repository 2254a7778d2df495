#include "sign/check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.hpp"

namespace keelpost::sign {
namespace {

using fixtures::line;
using fixtures::read;

constexpr std::uint64_t kSigned = 1797349863;  // the time in the fixtures' default comments
constexpr const char* kA = "221313E5DDB1818C";
constexpr const char* kB = "25B8CA08204F450C";

PublicKey key(const char* file) {
  std::optional<PublicKey> parsed = parse_public_key(line(file, 1));
  EXPECT_TRUE(parsed.has_value()) << file;
  return parsed.value_or(PublicKey{});
}

Digest hash_of(const std::string& body) {
  BodyHash hash;
  hash.update(body);
  return hash.finish();
}

// What the check says, as the text a diagnostic would carry, or "accepted".
std::string verdict(const std::vector<PublicKey>& trusted, const std::string& signature,
                    const std::string& body, std::string_view served_name = "quorlan.jar",
                    std::optional<std::uint64_t> floor = std::nullopt) {
  auto result = check({trusted, signature, hash_of(body), served_name, floor});
  if (const auto* refusal = std::get_if<Refusal>(&result)) return describe(*refusal);
  return "accepted";
}

TEST(Check, AcceptsTheSignedFileWithEitherTrustedKey) {
  const std::string body = read("quorlan.jar");
  const std::vector<PublicKey> both = {key("b.pub"), key("a.pub")};
  for (const char* file : {"quorlan.jar.minisig", "quorlan.jar.by-b.minisig"}) {
    SCOPED_TRACE(file);
    auto result = check({both, read(file), hash_of(body), "quorlan.jar", kSigned});
    ASSERT_TRUE(std::holds_alternative<Accepted>(result)) << describe(std::get<Refusal>(result));
    const Accepted& accepted = std::get<Accepted>(result);
    EXPECT_EQ(key_id_text(accepted.key_id), file == std::string("quorlan.jar.minisig") ? kA : kB);
    EXPECT_EQ(accepted.timestamp, kSigned);
  }
  // No floor, or one that the file does not go below; no time is needed without a floor.
  EXPECT_EQ(verdict({key("a.pub")}, read("quorlan.jar.minisig"), body), "accepted");
  EXPECT_EQ(verdict({key("a.pub")}, read("quorlan.jar.minisig"), body, "quorlan.jar", 1000000000),
            "accepted");
  EXPECT_EQ(verdict({key("a.pub")}, read("quorlan.jar.no-time.minisig"), body), "accepted");
}

TEST(Check, EachRefusalSaysWhatIsWrong) {
  const std::string body = read("quorlan.jar");
  std::string tampered = body;
  tampered[2000] ^= 0x01;  // same length, one bit
  std::string edited = read("quorlan.jar.minisig");
  edited.replace(edited.find("timestamp:1797"), 14, "timestamp:1798");
  const std::vector<PublicKey> a = {key("a.pub")};
  const std::string by_a = std::string("by key ") + kA;

  struct Case {
    const char* what;
    std::string signature;
    std::string body;
    std::vector<PublicKey> trusted;
    std::optional<std::uint64_t> floor;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"not a signature", "<html>404</html>\n", body, a, std::nullopt,
       "is not signed by a trusted key: what was served as its signature is not a minisign "
       "signature"},
      {"legacy kind", read("quorlan.jar.legacy.minisig"), body, a, std::nullopt,
       std::string("is not signed by a trusted key: its signature (key ") + kA +
           ") is of minisign's legacy kind, which is not accepted; the publisher must sign it "
           "again with a current minisign"},
      {"untrusted key", read("quorlan.jar.by-b.minisig"), body, a, std::nullopt,
       std::string("is not signed by a trusted key: the signature was made by key ") + kB +
           ", which this build does not trust"},
      {"no key at all",
       read("quorlan.jar.minisig"),
       body,
       {},
       std::nullopt,
       std::string("is not signed by a trusted key: the signature was made by key ") + kA +
           ", which this build does not trust"},
      {"tampered file", read("quorlan.jar.minisig"), tampered, a, std::nullopt,
       std::string("does not match its signature: it is not the file that key ") + kA + " signed"},
      {"truncated file", read("quorlan.jar.minisig"), body.substr(0, 3000), a, std::nullopt,
       std::string("does not match its signature: it is not the file that key ") + kA + " signed"},
      {"edited comment", edited, body, a, std::nullopt,
       std::string("is not signed by a trusted key: the trusted comment of its signature was not "
                   "signed by key ") +
           kA + " (it was changed after signing)"},
      {"another file", read("quorlan.jar.as-sync.cmd.minisig"), body, a, std::nullopt,
       "is signed for another file: its signature is for 'sync.cmd', and it is served as "
       "'quorlan.jar'"},
      {"no file named", read("quorlan.jar.no-name.minisig"), body, a, std::nullopt,
       "is signed for another file: its signature names no file, and it is served as "
       "'quorlan.jar'"},
      {"older", read("quorlan.jar.2001.minisig"), body, a, kSigned,
       "is older than the installed package: it was signed at 2001-09-09 01:46:40 UTC "
       "(1000000000), the installed package was signed at 2026-12-15 15:51:03 UTC "
       "(1797349863)"},
      {"one second older", read("quorlan.jar.minisig"), body, a, kSigned + 1,
       "is older than the installed package: it was signed at 2026-12-15 15:51:03 UTC "
       "(1797349863), the installed package was signed at 2026-12-15 15:51:04 UTC "
       "(1797349864)"},
      {"no time against a floor", read("quorlan.jar.no-time.minisig"), body, a, kSigned,
       "is older than the installed package: its signature carries no time, and the installed "
       "package was signed at 2026-12-15 15:51:03 UTC (1797349863)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verdict(c.trusted, c.signature, c.body, "quorlan.jar", c.floor), c.expected)
        << c.what;
  }
  // The name is compared whole, byte for byte.
  for (std::string_view served : {"quorlan.jar ", "Quorlan.jar", "quorlan", "", "sync.cmd"}) {
    EXPECT_NE(verdict(a, read("quorlan.jar.minisig"), body, served), "accepted") << served;
  }
}

TEST(Check, TriesEveryKeyThatHasTheSignaturesId) {
  const std::string body = read("quorlan.jar");
  PublicKey impostor = key("b.pub");
  impostor.id = key("a.pub").id;  // another key under a's id
  EXPECT_EQ(verdict({impostor, key("a.pub")}, read("quorlan.jar.minisig"), body), "accepted");
  EXPECT_NE(verdict({impostor}, read("quorlan.jar.minisig"), body), "accepted");
}

TEST(InstalledTime, OnlyFromACommentThatATrustedKeySigned) {
  const std::vector<PublicKey> a = {key("a.pub")};
  std::string edited = read("quorlan.jar.minisig");
  edited.replace(edited.find("timestamp:1797"), 14, "timestamp:1798");
  EXPECT_EQ(installed_time(a, read("quorlan.jar.minisig")), kSigned);
  const std::vector<PublicKey> both = {key("b.pub"), key("a.pub")};
  EXPECT_EQ(installed_time(both, read("quorlan.jar.minisig")), kSigned);
  EXPECT_EQ(installed_time(a, read("quorlan.jar.2001.minisig")), 1000000000u);
  EXPECT_EQ(installed_time(a, read("quorlan.jar.by-b.minisig")), std::nullopt);
  EXPECT_EQ(installed_time(a, edited), std::nullopt);
  EXPECT_EQ(installed_time(a, read("quorlan.jar.no-name.minisig")), std::nullopt);
  EXPECT_EQ(installed_time(a, ""), std::nullopt);
  EXPECT_EQ(installed_time(std::vector<PublicKey>(), read("quorlan.jar.minisig")), std::nullopt);
}

TEST(Describe, NamesCannotBreakTheLine) {
  EXPECT_EQ(describe(refusal::OtherFile{"a\nb\\c\x7f", "quorlan.jar"}),
            "is signed for another file: its signature is for 'a\\x0Ab\\x5Cc\\x7F', and it is "
            "served as 'quorlan.jar'");
}

TEST(TimeText, DateAndSecondsUpToTheYear9999) {
  EXPECT_EQ(time_text(0), "1970-01-01 00:00:00 UTC (0)");
  EXPECT_EQ(time_text(951782400), "2000-02-29 00:00:00 UTC (951782400)");
  EXPECT_EQ(time_text(253402300799), "9999-12-31 23:59:59 UTC (253402300799)");
  EXPECT_EQ(time_text(253402300800), "timestamp 253402300800");
  EXPECT_EQ(time_text(UINT64_MAX), "timestamp 18446744073709551615");
}

}  // namespace
}  // namespace keelpost::sign
