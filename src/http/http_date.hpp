// The IMF-fixdate text of a file time, as an If-Modified-Since value.
#pragma once

#include <chrono>
#include <string>

namespace keelpost::http::date {

// "%a, %d %b %Y %T GMT" in UTC with fixed English names.
std::string format(std::chrono::sys_seconds time);

}  // namespace keelpost::http::date
