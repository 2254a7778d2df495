#include "sign/minisign.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "fixtures.hpp"

namespace keelpost::sign {
namespace {

using fixtures::line;
using fixtures::read;

std::string base64(const std::vector<unsigned char>& bytes) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();  // the terminating NUL
  return text;
}

std::vector<unsigned char> unbase64(const std::string& text) {
  std::vector<unsigned char> bytes(text.size());
  std::size_t length = 0;
  EXPECT_EQ(sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr,
                              &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  bytes.resize(length);
  return bytes;
}

// What minisign prints as a public key's id, in the first line of the key file.
std::string printed_id(const std::string& key_file) {
  std::string comment = line(key_file, 0);
  return comment.substr(comment.rfind(' ') + 1);
}

TEST(PublicKey, ReadsBothKeysWithTheIdsMinisignPrints) {
  for (const char* name : {"a.pub", "b.pub"}) {
    SCOPED_TRACE(name);
    std::optional<PublicKey> key = parse_public_key(line(name, 1));
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key_id_text(key->id), printed_id(name));
    std::vector<unsigned char> bytes = unbase64(line(name, 1));
    EXPECT_EQ(std::vector<unsigned char>(key->key.begin(), key->key.end()),
              std::vector<unsigned char>(bytes.begin() + 10, bytes.end()));
  }
  EXPECT_NE(printed_id("a.pub"), printed_id("b.pub"));
}

TEST(PublicKey, RefusesAnythingButTheKeyLine) {
  const std::string key = line("a.pub", 1);
  std::vector<unsigned char> bytes = unbase64(key);
  std::vector<unsigned char> other_algorithm = bytes;
  other_algorithm[1] = 'D';  // the signature algorithm's name, not a key's
  std::vector<unsigned char> longer = bytes;
  longer.push_back(0);
  const std::vector<std::string> refused = {
      "",
      " " + key,
      key + " ",
      key + "\n",
      key.substr(0, key.size() - 1),
      key.substr(0, key.size() - 4),
      key + "AAAA",
      base64(other_algorithm),
      base64(longer),
      key.substr(0, 20) + "*" + key.substr(21),
      line("a.pub", 0),                // the untrusted comment
      line("quorlan.jar.minisig", 1),  // a signature line
  };
  for (const std::string& text : refused) {
    EXPECT_FALSE(parse_public_key(text).has_value()) << "'" << text << "'";
  }
}

TEST(KeyIdText, IsTheLittleEndianNumberInCapitals) {
  EXPECT_EQ(key_id_text({0x59, 0xD3, 0xA5, 0x3E, 0x00, 0xC1, 0x3C, 0x97}), "973CC1003EA5D359");
  EXPECT_EQ(key_id_text({}), "0000000000000000");
}

TEST(Signature, ReadsEachKindThatMinisignWrites) {
  std::optional<PublicKey> a = parse_public_key(line("a.pub", 1));
  ASSERT_TRUE(a.has_value());

  std::optional<Signature> prehashed = parse_signature(read("quorlan.jar.minisig"));
  ASSERT_TRUE(prehashed.has_value());
  EXPECT_EQ(prehashed->kind, SignatureKind::Prehashed);
  EXPECT_EQ(prehashed->key_id, a->id);
  EXPECT_EQ(prehashed->trusted_comment, "timestamp:1797349863\tfile:quorlan.jar\thashed");
  std::vector<unsigned char> global = unbase64(line("quorlan.jar.minisig", 3));
  EXPECT_EQ(std::vector<unsigned char>(prehashed->global_signature.begin(),
                                       prehashed->global_signature.end()),
            global);

  std::optional<Signature> legacy = parse_signature(read("quorlan.jar.legacy.minisig"));
  ASSERT_TRUE(legacy.has_value());
  EXPECT_EQ(legacy->kind, SignatureKind::Legacy);
  EXPECT_EQ(legacy->key_id, a->id);
}

TEST(Signature, TakesWindowsLineEndsAndAMissingLastOne) {
  const std::string text = read("quorlan.jar.minisig");
  std::optional<Signature> expected = parse_signature(text);
  ASSERT_TRUE(expected.has_value());
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  for (const std::string& variant : {crlf, text.substr(0, text.size() - 1)}) {
    std::optional<Signature> signature = parse_signature(variant);
    ASSERT_TRUE(signature.has_value());
    EXPECT_EQ(signature->trusted_comment, expected->trusted_comment);
    EXPECT_EQ(signature->signature, expected->signature);
    EXPECT_EQ(signature->global_signature, expected->global_signature);
  }
}

TEST(Signature, RefusesWhatIsNotASignatureFile) {
  const std::string untrusted = line("quorlan.jar.minisig", 0);
  const std::string signature = line("quorlan.jar.minisig", 1);
  const std::string trusted = line("quorlan.jar.minisig", 2);
  const std::string global = line("quorlan.jar.minisig", 3);
  auto file = [](std::initializer_list<std::string> lines) {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    return text;
  };
  std::vector<unsigned char> unknown = unbase64(signature);
  unknown[1] = 'X';
  ASSERT_TRUE(parse_signature(file({untrusted, signature, trusted, global})).has_value());
  const std::vector<std::string> refused = {
      "",
      "<html><body>Not Found</body></html>\n",
      file({untrusted, signature, trusted}),
      file({untrusted, signature, trusted, global, ""}),
      file({untrusted, signature, trusted, global, untrusted}),
      file({signature, trusted, global}),
      file({"Untrusted comment: x", signature, trusted, global}),
      file({untrusted, signature, "trusted comment:" + trusted.substr(17), global}),
      file({untrusted, signature, trusted.substr(9), global}),
      file({untrusted, global, trusted, signature}),
      file({untrusted, base64(unknown), trusted, global}),
      file({untrusted, signature.substr(0, signature.size() - 4), trusted, global}),
      file({untrusted, signature, trusted, global + "AAAA"}),
      file({untrusted, line("a.pub", 1), trusted, global}),
      file({untrusted, " " + signature, trusted, global}),
  };
  for (const std::string& text : refused) {
    EXPECT_FALSE(parse_signature(text).has_value()) << text;
  }
}

TEST(TrustedComment, FieldsAndTheTimestamp) {
  struct Case {
    std::string comment;
    std::optional<std::string> file;
    std::optional<std::uint64_t> timestamp;
  };
  const std::vector<Case> cases = {
      {"timestamp:1797349863\tfile:quorlan.jar\thashed", "quorlan.jar", 1797349863},
      {"file:sync.cmd", "sync.cmd", std::nullopt},
      {"file:", "", std::nullopt},
      {"file:a b\tfile:c", "a b", std::nullopt},
      {"profile:x\tfilename:y\tfile", std::nullopt, std::nullopt},
      {"release 7, signed by hand", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"timestamp:0", std::nullopt, 0},
      {"timestamp:18446744073709551615", std::nullopt, UINT64_MAX},
      {"timestamp:18446744073709551616", std::nullopt, std::nullopt},
      {"timestamp:99999999999999999999", std::nullopt, std::nullopt},
      {"timestamp:", std::nullopt, std::nullopt},
      {"timestamp:-1", std::nullopt, std::nullopt},
      {"timestamp:+1", std::nullopt, std::nullopt},
      {"timestamp: 1", std::nullopt, std::nullopt},
      {"timestamp:1x", std::nullopt, std::nullopt},
      {"timestamp:0x10", std::nullopt, std::nullopt},
      {"Timestamp:5\tfile:x", "x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    std::optional<std::string_view> file = comment_field(c.comment, "file");
    EXPECT_EQ(file ? std::optional<std::string>(*file) : std::nullopt, c.file);
    EXPECT_EQ(comment_timestamp(c.comment), c.timestamp);
  }
}

std::string hex(const Digest& digest) {
  std::string text;
  for (unsigned char byte : digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

TEST(Blake2b512, IsBlake2b512InAnyPieces) {
  // BLAKE2b-512("abc"), from RFC 7693, appendix A.
  const std::string abc =
      "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
      "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923";
  for (std::size_t cut = 0; cut <= 3; ++cut) {
    Blake2b512 hash;
    std::string text = "abc";
    hash.update(std::span<const char>(text.data(), cut));
    hash.update(std::span<const char>(text.data() + cut, text.size() - cut));
    EXPECT_EQ(hex(hash.finish()), abc) << "cut at " << cut;
  }
  // Of nothing at all (BLAKE2b-512 of the empty string).
  EXPECT_EQ(hex(Blake2b512().finish()),
            "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419"
            "d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce");

  // The package in pieces of every size, as a transfer hands them over.
  const std::string body = read("quorlan.jar");
  Blake2b512 whole;
  whole.update(body);
  const Digest expected = whole.finish();
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{128}, std::size_t{1000}}) {
    Blake2b512 hash;
    for (std::size_t at = 0; at < body.size(); at += piece) {
      hash.update(std::span<const char>(body).subspan(at, std::min(piece, body.size() - at)));
    }
    EXPECT_EQ(hash.finish(), expected) << "pieces of " << piece;
  }
}

TEST(Verifies, OnlyTheSignedMessageWithItsKey) {
  std::optional<PublicKey> a = parse_public_key(line("a.pub", 1));
  std::optional<PublicKey> b = parse_public_key(line("b.pub", 1));
  std::optional<Signature> signature = parse_signature(read("quorlan.jar.minisig"));
  ASSERT_TRUE(a && b && signature);
  std::vector<unsigned char> message(signature->signature.begin(), signature->signature.end());
  message.insert(message.end(), signature->trusted_comment.begin(),
                 signature->trusted_comment.end());
  EXPECT_TRUE(verifies(*a, signature->global_signature, message));
  EXPECT_FALSE(verifies(*b, signature->global_signature, message));
  message.back() ^= 1;
  EXPECT_FALSE(verifies(*a, signature->global_signature, message));
}

}  // namespace
}  // namespace keelpost::sign
