// The invoked name outside Windows, where a backslash is part of a file name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/args.hpp"

namespace keelpost::args {
namespace {

TEST(ArgsNames, BackslashesAreOrdinaryCharactersOutsideWindows) {
  EXPECT_EQ(invoked_name({"/opt/updater\\kp"}), "updater\\kp");
  EXPECT_EQ(invoked_name({"bin/kp\\"}), "kp\\");
}

}  // namespace
}  // namespace keelpost::args
