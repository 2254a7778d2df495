// The invoked name on Windows, where a backslash separates a path's components too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/args.hpp"

namespace keelpost::args {
namespace {

TEST(ArgsNames, BackslashesSeparateTheInvokedNameOnWindows) {
  struct Case {
    const char* word;
    const char* expected;
  } cases[] = {
      {"C:\\Program Files\\Orvane\\updater\\keelpost.exe", "keelpost.exe"},
      {"updater\\kp.exe\\", "kp.exe"},
      {"updater\\kp.exe\\.", "kp.exe"},
      {"\\\\server\\share\\bin/kp.exe", "kp.exe"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invoked_name(std::vector<std::string>{c.word}), c.expected) << c.word;
  }
}

}  // namespace
}  // namespace keelpost::args
