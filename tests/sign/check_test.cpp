#include "sign/check.hpp"

#include <gtest/gtest.h>

#include <optional>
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
  Blake2b512 hash;
  hash.update(body);
  return hash.finish();
}

// What the check finds: the refusal, or nothing when it accepts.
std::optional<Refusal> verdict(const std::vector<PublicKey>& trusted, const std::string& signature,
                               const std::string& body,
                               std::string_view served_name = "quorlan.jar",
                               std::optional<std::uint64_t> floor = std::nullopt) {
  auto result = check({trusted, signature, hash_of(body), served_name, floor});
  if (!result) return result.error();
  return std::nullopt;
}

TEST(Check, AcceptsTheSignedFileWithEitherTrustedKey) {
  const std::string body = read("quorlan.jar");
  const std::vector<PublicKey> both = {key("b.pub"), key("a.pub")};
  for (const char* file : {"quorlan.jar.minisig", "quorlan.jar.by-b.minisig"}) {
    SCOPED_TRACE(file);
    auto result = check({both, read(file), hash_of(body), "quorlan.jar", kSigned});
    ASSERT_TRUE(result) << "refused, refusal #" << result.error().index();
    const Accepted& accepted = *result;
    EXPECT_EQ(key_id_text(accepted.key_id), file == std::string("quorlan.jar.minisig") ? kA : kB);
    EXPECT_EQ(accepted.timestamp, kSigned);
  }
  // No floor, or one that the file does not go below; no time is needed without a floor.
  EXPECT_EQ(verdict({key("a.pub")}, read("quorlan.jar.minisig"), body), std::nullopt);
  EXPECT_EQ(verdict({key("a.pub")}, read("quorlan.jar.minisig"), body, "quorlan.jar", 1000000000),
            std::nullopt);
  EXPECT_EQ(verdict({key("a.pub")}, read("quorlan.jar.no-time.minisig"), body), std::nullopt);
}

// A damaged copy of the default signature: its trusted comment's time changed after signing.
std::string edited(const std::string& signature) {
  std::string text = signature;
  text.replace(text.find("timestamp:1797"), 14, "timestamp:1798");
  return text;
}

// The file and the keys of the fixtures, and a table of signatures checked against them.
class Refusals : public ::testing::Test {
 protected:
  struct Case {
    const char* what;
    std::string signature;
    std::string body;
    std::vector<PublicKey> trusted;
    std::optional<std::uint64_t> floor;
    Refusal expected;
  };

  void expect(const std::vector<Case>& cases) const {
    for (const Case& c : cases) {
      EXPECT_EQ(verdict(c.trusted, c.signature, c.body, "quorlan.jar", c.floor), c.expected)
          << c.what;
    }
  }

  const std::string body = read("quorlan.jar");
  const std::string tampered = flipped(body, 2000);  // same length, one bit
  const std::vector<PublicKey> a = {key("a.pub")};
  const std::vector<PublicKey> b = {key("b.pub")};
  const KeyId a_id = key("a.pub").id;
  const KeyId b_id = key("b.pub").id;

 private:
  static std::string flipped(std::string text, std::size_t at) {
    text[at] ^= 0x01;
    return text;
  }
};

TEST_F(Refusals, EachNamesWhatIsWrong) {
  const std::vector<Case> cases = {
      {"not a signature", "<html>404</html>\n", body, a, std::nullopt, refusal::NotMinisign{}},
      {"legacy kind", read("quorlan.jar.legacy.minisig"), body, a, std::nullopt,
       refusal::Legacy{a_id}},
      {"untrusted key", read("quorlan.jar.by-b.minisig"), body, a, std::nullopt,
       refusal::UntrustedKey{b_id}},
      {"no key at all",
       read("quorlan.jar.minisig"),
       body,
       {},
       std::nullopt,
       refusal::UntrustedKey{a_id}},
      {"tampered file", read("quorlan.jar.minisig"), tampered, a, std::nullopt,
       refusal::FileMismatch{a_id}},
      {"truncated file", read("quorlan.jar.minisig"), body.substr(0, 3000), a, std::nullopt,
       refusal::FileMismatch{a_id}},
      {"edited comment", edited(read("quorlan.jar.minisig")), body, a, std::nullopt,
       refusal::CommentMismatch{a_id}},
      {"another file", read("quorlan.jar.as-sync.cmd.minisig"), body, a, std::nullopt,
       refusal::OtherFile{"sync.cmd", "quorlan.jar"}},
      {"no file named", read("quorlan.jar.no-name.minisig"), body, a, std::nullopt,
       refusal::OtherFile{std::nullopt, "quorlan.jar"}},
      {"older", read("quorlan.jar.2001.minisig"), body, a, kSigned,
       refusal::Older{1000000000, kSigned}},
      {"one second older", read("quorlan.jar.minisig"), body, a, kSigned + 1,
       refusal::Older{kSigned, kSigned + 1}},
      {"no time against a floor", read("quorlan.jar.no-time.minisig"), body, a, kSigned,
       refusal::Older{std::nullopt, kSigned}},
  };
  expect(cases);
  // The name is compared whole, byte for byte.
  for (std::string_view served : {"quorlan.jar ", "Quorlan.jar", "quorlan", "", "sync.cmd"}) {
    EXPECT_EQ(verdict(a, read("quorlan.jar.minisig"), body, served),
              Refusal(refusal::OtherFile{"quorlan.jar", std::string(served)}))
        << served;
  }
}

// A signature with several faults is refused for the first in the order of the checks, so that
// the diagnostic names what the publisher must fix first: each case has its first fault
// followed by the one that the next check looks for.
TEST_F(Refusals, SeveralFaultsGiveTheFirstOnesReason) {
  const std::vector<Case> cases = {
      {"legacy, by a key not trusted, of another file, older", read("quorlan.jar.legacy.minisig"),
       tampered, b, kSigned + 1, refusal::Legacy{a_id}},
      {"by a key not trusted, of another file", read("quorlan.jar.by-b.minisig"), tampered, a,
       std::nullopt, refusal::UntrustedKey{b_id}},
      {"of another file, comment edited", edited(read("quorlan.jar.minisig")), tampered, a,
       std::nullopt, refusal::FileMismatch{a_id}},
      {"comment edited, named for another file", edited(read("quorlan.jar.as-sync.cmd.minisig")),
       body, a, std::nullopt, refusal::CommentMismatch{a_id}},
      {"named for another file, older", read("quorlan.jar.as-sync.cmd.minisig"), body, a,
       kSigned + 1, refusal::OtherFile{"sync.cmd", "quorlan.jar"}},
      {"named for no file, with no time", read("quorlan.jar.no-name.minisig"), body, a, kSigned,
       refusal::OtherFile{std::nullopt, "quorlan.jar"}},
  };
  expect(cases);
}

TEST(Check, TriesEveryKeyThatHasTheSignaturesId) {
  const std::string body = read("quorlan.jar");
  PublicKey impostor = key("b.pub");
  impostor.id = key("a.pub").id;  // another key under a's id
  EXPECT_EQ(verdict({impostor, key("a.pub")}, read("quorlan.jar.minisig"), body), std::nullopt);
  EXPECT_EQ(verdict({impostor}, read("quorlan.jar.minisig"), body),
            Refusal(refusal::FileMismatch{key("a.pub").id}));
}

TEST(InstalledTime, OnlyFromACommentThatATrustedKeySigned) {
  const std::vector<PublicKey> a = {key("a.pub")};
  EXPECT_EQ(installed_time(a, read("quorlan.jar.minisig")), kSigned);
  const std::vector<PublicKey> both = {key("b.pub"), key("a.pub")};
  EXPECT_EQ(installed_time(both, read("quorlan.jar.minisig")), kSigned);
  EXPECT_EQ(installed_time(a, read("quorlan.jar.2001.minisig")), 1000000000u);
  EXPECT_EQ(installed_time(a, read("quorlan.jar.by-b.minisig")), std::nullopt);
  EXPECT_EQ(installed_time(a, edited(read("quorlan.jar.minisig"))), std::nullopt);
  EXPECT_EQ(installed_time(a, read("quorlan.jar.no-name.minisig")), std::nullopt);
  EXPECT_EQ(installed_time(a, ""), std::nullopt);
  EXPECT_EQ(installed_time(std::vector<PublicKey>(), read("quorlan.jar.minisig")), std::nullopt);
}

}  // namespace
}  // namespace keelpost::sign
