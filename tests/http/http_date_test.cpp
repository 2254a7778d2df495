#include "http/http_date.hpp"

#include <gtest/gtest.h>

namespace keelpost::http::date {
namespace {

using namespace std::chrono;

sys_seconds at(year_month_day date, hours h, minutes m, seconds s) {
  return sys_days(date) + h + m + s;
}

TEST(HttpDate, WritesImfFixdateInUtc) {
  struct Case {
    sys_seconds time;
    const char* expected;
  } cases[] = {
      {at(2023y / October / 6, 14h, 5min, 9s), "Fri, 06 Oct 2023 14:05:09 GMT"},
      {at(2021y / March / 3, 7h, 0min, 0s), "Wed, 03 Mar 2021 07:00:00 GMT"},
      {at(2024y / February / 29, 23h, 59min, 59s), "Thu, 29 Feb 2024 23:59:59 GMT"},
      {sys_seconds{}, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {at(9999y / December / 31, 23h, 59min, 59s), "Fri, 31 Dec 9999 23:59:59 GMT"},
      {at(2026y / June / 14, 12h, 30min, 1s), "Sun, 14 Jun 2026 12:30:01 GMT"},
      {at(2000y / January / 1, 0h, 0min, 0s), "Sat, 01 Jan 2000 00:00:00 GMT"},
  };
  for (const auto& c : cases) EXPECT_EQ(format(c.time), c.expected);
}

TEST(HttpDate, TimeBeforeTheEpoch) {
  EXPECT_EQ(format(sys_seconds{} - 1s), "Wed, 31 Dec 1969 23:59:59 GMT");
}

}  // namespace
}  // namespace keelpost::http::date
