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

// What format() writes reads back as the same time, whatever the date.
TEST(HttpDate, ReadsWhatItWrites) {
  for (const sys_seconds time :
       {at(2023y / October / 6, 14h, 5min, 9s), at(2024y / February / 29, 23h, 59min, 59s),
        sys_seconds{}, at(9999y / December / 31, 23h, 59min, 59s),
        at(2000y / January / 1, 0h, 0min, 0s)}) {
    EXPECT_EQ(parse(format(time)), time) << format(time);
  }
  EXPECT_EQ(parse("Sun, 06 Nov 1994 08:49:37 GMT"), at(1994y / November / 6, 8h, 49min, 37s));
  // A leap second is read as the last second of its minute.
  EXPECT_EQ(parse("Sat, 31 Dec 2016 23:59:60 GMT"), at(2016y / December / 31, 23h, 59min, 59s));
}

// Any other text is no date: each case differs from a valid date in one place.
TEST(HttpDate, RefusesWhatIsNoImfFixdate) {
  ASSERT_TRUE(parse("Sun, 06 Nov 1994 08:49:37 GMT"));
  for (const char* text : {
           "Sunday, 06-Nov-94 08:49:37 GMT",  // the obsolete forms
           "Sun Nov  6 08:49:37 1994",
           "Sun, 06 Nov 1994 08:49:37 UTC",   // another zone
           "Sun, 06 Nov 1994 08:49:37 GMT ",  // a space after it
           " Sun, 06 Nov 1994 08:49:37 GMT",
           "Sun, 6 Nov 1994 08:49:37 GMT",   // a day of one digit
           "sun, 06 Nov 1994 08:49:37 GMT",  // names are case-sensitive
           "Sun, 06 nov 1994 08:49:37 GMT",  "Sun, 06 Nox 1994 08:49:37 GMT",
           "Mon, 06 Nov 1994 08:49:37 GMT",  // the weekday of another day
           "Sun, 31 Nov 1994 08:49:37 GMT",  // no such day
           "Tue, 29 Feb 2022 08:49:37 GMT",
           "Sun, 06 Nov 1994 24:49:37 GMT",  // no such hour, minute, second
           "Sun, 06 Nov 1994 08:60:37 GMT",  "Sun, 06 Nov 1994 08:49:61 GMT",
           "Sun, 06 Nov 1994 08-49-37 GMT",  "Sun, 06 Nov 19x4 08:49:37 GMT",
           "Sun, +6 Nov 1994 08:49:37 GMT",  "",
       }) {
    EXPECT_FALSE(parse(text)) << text;
  }
}

}  // namespace
}  // namespace keelpost::http::date
