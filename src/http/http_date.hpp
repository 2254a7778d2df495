// HTTP dates: the IMF-fixdate text of a file time, as an If-Modified-Since value, and the time
// an answer's date header states.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace keelpost::http::date {

// "%a, %d %b %Y %T GMT" in UTC with fixed English names.
std::string format(std::chrono::sys_seconds time);

// The time of an IMF-fixdate text ("Sun, 06 Nov 1994 08:49:37 GMT"), exactly as format() writes
// one; nothing for any other text. The two obsolete forms are not read: what they state is only
// ever compared, and a date that cannot be read compares as unknown, which costs at most a
// resumption.
std::optional<std::chrono::sys_seconds> parse(std::string_view text);

}  // namespace keelpost::http::date
