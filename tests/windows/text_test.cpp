// UTF-16 conversion and the path and time rules of the Windows platform layer.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/utf16.hpp"
#include "platform/utf8.hpp"
#include "platform/windows_path.hpp"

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

TEST(Utf16, AgreesWithTheSystemOnValidText) {
  const std::wstring samples[] = {L"C:\\Program Files\\Orvane\\updater",
                                  L"\u043a\u043b\u044e\u0447-\u00fc\u20ac-\U0001F600",
                                  L"\\\\server\\share\\\u65e5\u672c"};
  for (const auto& wide : samples) {
    const int size =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(),
                            static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    ASSERT_GT(size, 0);
    std::string system(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(wide.size()),
                        system.data(), size, nullptr, nullptr);
    EXPECT_EQ(utf16::to_utf8(std::wstring_view(wide)), system);
    EXPECT_EQ(utf16::to_wide(system), wide);
  }
}

TEST(WindowsPath, FinalComponentKnowsDriveAndShareRoots) {
  struct Case {
    const char* path;
    std::optional<std::string> component;
  };
  const Case cases[] = {
      {"C:\\srv\\app\\updater", "updater"},
      {"C:\\updater", "updater"},
      {"c:/srv/updater/", "updater"},
      {"C:\\srv\\Updater", "Updater"},
      {"C:\\srv\\updater ", "updater "},
      {"C:\\", std::nullopt},
      {"C:", std::nullopt},
      {"C:\\\\", std::nullopt},
      {"\\\\server\\share\\updater", "updater"},
      {"\\\\server\\share\\", std::nullopt},
      {"\\\\server\\share", std::nullopt},
      {"\\\\server\\updater", std::nullopt},  // a share called updater is still a root
      {"//server/share/x/updater", "updater"},
      {"\\\\?\\C:\\", std::nullopt},
      {"\\\\?\\C:\\srv\\updater", "updater"},
      {"\\\\?\\UNC\\server\\share\\", std::nullopt},
      {"\\\\?\\UNC\\server\\share\\updater", "updater"},
      {"\\\\?\\Volume{1b3b1146-4076-11e1-84aa-806e6f6e6963}\\", std::nullopt},
      {"\\\\?\\Volume{1b3b1146-4076-11e1-84aa-806e6f6e6963}\\updater", "updater"},
      {"\\\\.\\C:\\updater", "updater"},
      {"\\", std::nullopt},
      {"\\updater", "updater"},
      {"D:\\\u00e9\\updater", "updater"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windows_path::final_component(c.path), c.component) << c.path;
  }
}

TEST(WindowsPath, FiletimeDropsTheFractionWithoutAnyZone) {
  using std::chrono::seconds;
  using std::chrono::sys_seconds;
  constexpr std::uint64_t kPerSecond = 10'000'000;
  constexpr std::uint64_t kEpoch = 11'644'473'600ull * kPerSecond;  // 1970-01-01 as a FILETIME
  struct Case {
    std::uint64_t filetime;
    std::int64_t unix_seconds;
  };
  const Case cases[] = {
      {kEpoch, 0},
      {kEpoch + kPerSecond - 1, 0},
      // 2023-10-06 14:05:09.9999999 UTC, in summer time in much of the world
      {kEpoch + 1'696'601'109ull * kPerSecond + 9'999'999, 1'696'601'109},
      // before 1970 the fraction is still dropped towards the earlier second
      {kEpoch - 1, -1},
      {0, -11'644'473'600},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windows_path::from_filetime(c.filetime), sys_seconds(seconds(c.unix_seconds)))
        << c.filetime;
  }
}

}  // namespace
}  // namespace keelpost
