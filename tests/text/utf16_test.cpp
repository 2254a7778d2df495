// UTF-16 to and from UTF-8, the conversions behind Windows' names, command lines and console.
#include "text/utf16.hpp"

#include <gtest/gtest.h>

#include <string>

#include "text/utf8.hpp"

namespace keelpost {
namespace {

TEST(Utf16, ConvertsEveryRangeBothWays) {
  struct Case {
    std::u16string wide;
    std::string narrow;
  };
  const Case cases[] = {
      {u"", ""},
      {u"updater", "updater"},
      {u"\u00e9t\u00e9", "\xc3\xa9t\xc3\xa9"},               // two-byte forms
      {u"\u20ac\uffff", "\xe2\x82\xac\xef\xbf\xbf"},         // three-byte forms, up to U+FFFF
      {u"\U0001F600", "\xf0\x9f\x98\x80"},                   // a surrogate pair: four bytes
      {u"\U0010FFFF", "\xf4\x8f\xbf\xbf"},                   // the last code point
      {std::u16string(u"a\0b", 3), std::string("a\0b", 3)},  // NUL is a character like any other
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf16::to_utf8(c.wide), c.narrow);
    EXPECT_EQ(utf16::from_utf8(c.narrow), c.wide);
  }
}

TEST(Utf16, UnpairedSurrogatesStayInvalidText) {
  struct Case {
    std::u16string wide;
    std::string narrow;
  };
  const Case cases[] = {
      {std::u16string{u'a', char16_t(0xD800)}, "a\xed\xa0\x80"},  // high at the end
      {std::u16string{char16_t(0xDC00), u'b'},
       "\xed\xb0\x80"
       "b"},  // a lone low
      {std::u16string{char16_t(0xDC00), char16_t(0xD800)}, "\xed\xb0\x80\xed\xa0\x80"},  // reversed
      {std::u16string{char16_t(0xD800), u'x', char16_t(0xDC00)}, "\xed\xa0\x80x\xed\xb0\x80"},
  };
  for (const auto& c : cases) {
    const std::string narrow = utf16::to_utf8(c.wide);
    EXPECT_EQ(narrow, c.narrow);
    // The command line's invoked name and the directory rule depend on this being rejected.
    EXPECT_FALSE(utf8::valid(narrow));
    EXPECT_FALSE(utf16::from_utf8(narrow));
  }
}

TEST(Utf16, RejectsInvalidUtf8) {
  for (const char* text : {"\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff"}) {
    EXPECT_FALSE(utf16::from_utf8(text)) << text;
  }
}

TEST(Utf16, ShowsEachIllFormedPartAsOneReplacementCharacter) {
  struct Case {
    std::string narrow;
    std::u16string wide;
  };
  const Case cases[] = {
      {"\xe2\x96\x88\xe2\xa0\x81 \xf0\x9f\x98\x80", u"\u2588\u2801 \U0001F600"},  // valid
      {"a\xff"
       "b",
       u"a\uFFFDb"},
      {"bar \xe2\x96", u"bar \uFFFD"},  // a full block cut short: one character, not two
      {"\xf0\x9f\x98"
       "A",
       u"\uFFFDA"},
      {"\xc0\xaf", u"\uFFFD\uFFFD"},                      // overlong: no lead byte can start it
      {"\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},            // a surrogate
      {"\xf4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
      {"\x80\xe2\x96\x88", u"\uFFFD\u2588"},              // a stray continuation byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf16::from_utf8_lossy(c.narrow), c.wide) << c.narrow;
  }
}

}  // namespace
}  // namespace keelpost
