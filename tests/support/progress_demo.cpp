// Drives one progress display on this process's real standard error with positions set as fast
// as they can be for one second, then finishes it: a feed no server gives, for the
// pseudo-terminal test of the frame rate and for measuring what a position update costs.
//
//   progress_demo fast
//
// Writes "start" to standard output before the display and, after it, a line with the number of
// updates and their mean cost.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "transfer/progress.hpp"

namespace {

constexpr std::string_view style =
    "{msg}\n{spinner:.green} [{elapsed_precise}] [{wide_bar:.white/blue}] "
    "{bytes}/{total_bytes} ({bytes_per_sec}, {eta})";
constexpr std::string_view chars = "\u2588  ";

void say(std::string_view text) {
  if (::write(STDOUT_FILENO, text.data(), text.size()) < 0) std::perror("write");
}

void fast() {
  constexpr std::uint64_t total = std::uint64_t{1} << 50;
  constexpr std::uint64_t chunk = 64 * 1024;
  std::uint64_t calls = 0;
  const auto start = std::chrono::steady_clock::now();
  auto now = start;
  {
    keelpost::progress::Display display(total);
    display.set_style(style, chars);
    display.set_message("Downloading demo");
    while (now - start < std::chrono::seconds(1)) {
      for (int i = 0; i < 1000; ++i) display.set_position(++calls * chunk);
      now = std::chrono::steady_clock::now();
    }
    display.finish("Downloaded demo to demo.bin");
  }
  const double seconds = std::chrono::duration<double>(now - start).count();
  char line[128];
  std::snprintf(line, sizeof line, "updates %llu seconds %.3f ns_per_update %.1f\n",
                static_cast<unsigned long long>(calls), seconds, seconds * 1e9 / calls);
  say(line);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string_view(argv[1]) != "fast") {
    std::fprintf(stderr, "usage: progress_demo fast\n");
    return 2;
  }
  say("start\n");
  fast();
  return 0;
}
