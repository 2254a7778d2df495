// The UTF-16 conversions agree with the system's own.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "text/utf16_windows.hpp"

namespace keelpost {
namespace {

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

}  // namespace
}  // namespace keelpost
