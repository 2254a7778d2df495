#include "os/windows_path.hpp"

#include "text/ascii.hpp"

namespace keelpost::windows_path {
namespace {

bool is_separator(char c) {
  return c == '\\' || c == '/';
}

bool is_drive(std::string_view s) {
  return s.size() >= 2 && s[1] == ':' &&
         ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}

// The end of the component that starts at `from`.
std::size_t component_end(std::string_view path, std::size_t from) {
  while (from < path.size() && !is_separator(path[from])) ++from;
  return from;
}

// Past `count` components starting at `from`, and past the separator that follows them.
std::size_t skip_components(std::string_view path, std::size_t from, int count) {
  for (int i = 0; i < count && from < path.size(); ++i) {
    from = component_end(path, from);
    if (from < path.size()) ++from;
  }
  return from;
}

// Length of the root of `path`: what remains a root however many separators follow it.
std::size_t root_length(std::string_view path) {
  const bool two_separators = path.size() >= 2 && is_separator(path[0]) && is_separator(path[1]);
  if (two_separators && path.size() >= 4 && (path[2] == '?' || path[2] == '.') &&
      is_separator(path[3])) {
    // "\\?\" and "\\.\": a drive, "UNC\server\share", or a volume name follows.
    const std::size_t rest = 4;
    const std::string_view first = path.substr(rest, component_end(path, rest) - rest);
    if (ascii::equals_ignoring_case(first, "UNC")) return skip_components(path, rest, 3);
    return skip_components(path, rest, 1);
  }
  if (two_separators) return skip_components(path, 2, 2);  // "\\server\share\"
  if (is_drive(path)) return (path.size() > 2 && is_separator(path[2])) ? 3 : 2;
  if (!path.empty() && is_separator(path[0])) return 1;
  return 0;
}

}  // namespace

std::optional<std::string> final_component(std::string_view path) {
  const std::size_t root = root_length(path);
  std::size_t end = path.size();
  while (end > root && is_separator(path[end - 1])) --end;
  if (end <= root) return std::nullopt;
  std::size_t start = end;
  while (start > root && !is_separator(path[start - 1])) --start;
  return std::string(path.substr(start, end - start));
}

std::chrono::sys_seconds from_filetime(std::uint64_t intervals) {
  constexpr std::int64_t kIntervalsPerSecond = 10'000'000;
  constexpr std::int64_t kSecondsFrom1601To1970 = 11'644'473'600;
  // The intervals are never negative, so integer division already drops the fraction downwards.
  const auto seconds = static_cast<std::int64_t>(intervals / kIntervalsPerSecond);
  return std::chrono::sys_seconds(std::chrono::seconds(seconds - kSecondsFrom1601To1970));
}

}  // namespace keelpost::windows_path
