#include "text/quote.hpp"

#include <gtest/gtest.h>

namespace keelpost::quote {
namespace {

TEST(Quote, ControlCharactersAreWrittenOut) {
  struct Case {
    std::string_view text;
    std::string_view shown;
  };
  const Case cases[] = {
      {"2.4\n", "2.4\\n"},
      {"2.4\r\n", "2.4\\r\\n"},
      {"a\tb", "a\\tb"},
      {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},  // a title change, ended by BEL
      {"\x1b[2J", "\\x1b[2J"},
      {std::string_view("\0z", 2), "\\x00z"},
      {"\x7f", "\\x7f"},
      {"\xc2\x9b"
       "31m",
       "\\u009b31m"},  // CSI in its C1 form
      {"\x9b"
       "31m",
       "\\x9b31m"},  // and as a lone byte, which is no UTF-8
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"https://updates.example/quorlan-2.4-latest.jar",
       "https://updates.example/quorlan-2.4-latest.jar"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escaped(c.text), c.shown) << c.shown;
  }
}

TEST(Quote, LongTextIsCutAtACharacterWithItsLength) {
  EXPECT_EQ(shortened("2.4", 8), "2.4");
  EXPECT_EQ(shortened("12345678", 8), "12345678");
  EXPECT_EQ(shortened("123456789", 8), "12345678... (9 bytes)");
  // Not inside the two bytes of an é.
  EXPECT_EQ(shortened("1234567\xc3\xa9", 8), "1234567... (9 bytes)");
  EXPECT_EQ(shortened(std::string(1 << 20, 'x'), 4), "xxxx... (1048576 bytes)");
}

}  // namespace
}  // namespace keelpost::quote
