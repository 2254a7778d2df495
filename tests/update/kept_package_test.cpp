/*
 * Checks the record of a kept package: the text it is written as, how strictly that text is read
 * back, the hex form of its hash, and whether what a server offers is still that package. The
 * tests start from one sample record, and several of the refused texts are cut from what
 * record_text gives for it.
 */
#include "update/kept_package.hpp"

#include <gtest/gtest.h>

#include <string>

namespace keelpost::kept_package {
namespace {

const std::string kUrl = "https://updates.example/quorlan-2.4-latest.jar";
const std::string kHash(128, 'a');

// The hash is 128 hex digits, which is 64 bytes, and the validator includes its own double quotes.
Kept kept() {
  return Kept{kUrl, 1048576, "\"6553f100-100000\"", kHash};
}

TEST(KeptRecord, ReadsBackWhatItWrote) {
  EXPECT_EQ(read_record(record_text(kept()), kUrl), kept());
  // A date is the other kind of validator: it has no quotes, and its spaces must survive the round
  // trip.
  Kept dated = kept();
  dated.validator = "Tue, 14 Nov 2023 22:13:20 GMT";
  EXPECT_EQ(read_record(record_text(dated), kUrl), dated);
}

TEST(KeptRecord, RefusesWhatItDidNotWrite) {
  const std::string good = record_text(kept());
  // Ends just before the hash line, so the hash cases below differ from a good record in that line
  // alone.
  const std::string before_hash = good.substr(0, good.find("hash "));
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"another URL", "url " + kUrl + ".old\n" + good.substr(good.find('\n') + 1)},
      {"no last line break", good.substr(0, good.size() - 1)},
      {"a line more", good + "x\n"},
      {"no hash", before_hash},
      {"a short hash", before_hash + "hash " + kHash.substr(1) + "\n"},
      {"an upper-case hash", before_hash + "hash " + std::string(128, 'A') + "\n"},
      {"a signed length", "url " + kUrl + "\nlength +1\nvalidator \"x\"\nhash " + kHash + "\n"},
      {"a length too large", "url " + kUrl + "\nlength 99999999999999999999\nvalidator \"x\"\n"
                             "hash " + kHash + "\n"},
      {"an empty validator", "url " + kUrl + "\nlength 1\nvalidator \nhash " + kHash + "\n"},
      {"a control character in the validator",
       "url " + kUrl + "\nlength 1\nvalidator \"a\tb\"\nhash " + kHash + "\n"},
      {"the lines in another order",
       "length 1\nurl " + kUrl + "\nvalidator \"x\"\nhash " + kHash + "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(read_record(c.text, kUrl).has_value()) << c.what;
  }
}

TEST(KeptRecord, HashTextIsLowerCaseHex) {
  // 0x00 and 0x0f show that each byte gives two digits: a dropped leading zero would shorten the
  // text.
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hash_text(bytes), "000fa5ff");
}

TEST(KeptOffered, OnlyTheSameLengthAndValidator) {
  const Kept k = kept();
  EXPECT_TRUE(is_offered(k, k.length, k.validator));
  EXPECT_FALSE(is_offered(k, k.length + 1, k.validator));
  EXPECT_FALSE(is_offered(k, k.length, std::string("\"another\"")));
  // A length or validator that the server does not state counts as a mismatch.
  EXPECT_FALSE(is_offered(k, std::nullopt, k.validator));
  EXPECT_FALSE(is_offered(k, k.length, std::nullopt));
}

}  // namespace
}  // namespace keelpost::kept_package
