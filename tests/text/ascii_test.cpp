// The ASCII rules of protocol text: only ASCII letters have a case, and blanks are space, tab,
// CR and LF.
#include "text/ascii.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace keelpost::ascii {
namespace {

TEST(Ascii, EqualsIgnoringCaseFoldsOnlyAsciiLetters) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Length", "content-LENGTH", true},
      {"%2E%2e", "%2e%2E", true},
      {"", "", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      // Pairs 0x20 apart that are no letters: '@' and '`', '[' and '{'.
      {"@[", "`{", false},
      // Latin-1 and UTF-8 capitals are other bytes, whatever the locale says.
      {"\xC9", "\xE9", false},
      {"\xC3\x89", "\xC3\xA9", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(equals_ignoring_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
  EXPECT_TRUE(equals_ignoring_case(std::wstring(L"XN--Abc"), std::wstring_view(L"xn--aBC")));
  EXPECT_FALSE(equals_ignoring_case(std::wstring(L"\u00C9"), std::wstring_view(L"\u00E9")));
}

TEST(Ascii, LowerChangesOnlyAsciiCapitals) {
  EXPECT_EQ(lower("HTTPS=Proxy.Example:8080[\xC9]"), "https=proxy.example:8080[\xC9]");
  EXPECT_EQ(lower(U'Z'), U'z');
  EXPECT_EQ(lower(U'\u0130'), U'\u0130');
}

TEST(Ascii, TrimCutsBlanksAtBothEndsOnly) {
  struct Case {
    std::string_view text, trimmed;
  };
  const Case cases[] = {
      {" \t\r\nvalue \t\r\n", "value"},
      {"a \t b", "a \t b"},
      {" \t\r\n", ""},
      {"", ""},
      {"\fx\v", "\fx\v"},  // form feed and vertical tab are no blanks here
  };
  for (const Case& c : cases) EXPECT_EQ(trim(c.text), c.trimmed) << c.text;
}

}  // namespace
}  // namespace keelpost::ascii
