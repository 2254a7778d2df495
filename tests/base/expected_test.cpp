#include "base/expected.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace keelpost {
namespace {

// The reason and the value may share a type; which one a result holds is what it was built as,
// never an index that a reader has to remember.
TEST(Expected, TellsAValueFromAReasonOfTheSameType) {
  const Expected<std::string, std::string> value = std::string("text");
  const Expected<std::string, std::string> reason = Unexpected(std::string("why not"));
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, "text");
  EXPECT_EQ(value.value_or("other"), "text");
  ASSERT_FALSE(reason);
  EXPECT_EQ(reason.error(), "why not");
  EXPECT_EQ(reason.value_or("other"), "other");
  EXPECT_THROW((void)reason.value(), std::bad_variant_access);
  EXPECT_THROW((void)value.error(), std::bad_variant_access);
}

TEST(Expected, CarriesMoveOnlyValuesAndNothingAtAll) {
  Expected<std::unique_ptr<int>, int> owned = std::make_unique<int>(7);
  std::unique_ptr<int> taken = std::move(owned).value();
  EXPECT_EQ(*taken, 7);

  const Expected<void, std::string> done;
  const Expected<void, std::string> failed = Unexpected(std::string("full disk"));
  EXPECT_TRUE(done.has_value());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "full disk");
}

}  // namespace
}  // namespace keelpost
