// The rules for Windows paths and file times, checked on every build machine.
#include "os/windows_path.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace keelpost {
namespace {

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
