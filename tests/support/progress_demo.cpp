// Drives one progress display on this process's real standard error through a scripted
// transfer, for the pseudo-terminal tests and for measuring what a position update costs.
//
//   progress_demo finish    16 positions 20 ms apart, then finished
//   progress_demo release   8 positions 20 ms apart, then released unfinished
//   progress_demo fast      positions as fast as they can be set for one second, then finished
//
// Writes "start" to standard output before the display and, for "fast", a line with the
// number of updates and their mean cost.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "progress.hpp"

namespace {

constexpr std::string_view style =
    "{msg}\n{spinner:.green} [{elapsed_precise}] [{wide_bar:.white/blue}] "
    "{bytes}/{total_bytes} ({bytes_per_sec}, {eta})";
constexpr std::string_view chars = "\u2588  ";

void say(std::string_view text) {
  if (::write(STDOUT_FILENO, text.data(), text.size()) < 0) std::perror("write");
}

void paced(std::uint64_t total, int steps, bool finish) {
  keelpost::progress::Display display(total);
  display.set_style(style, chars);
  display.set_message("Downloading demo");
  for (int i = 1; i <= steps; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    display.set_position(total / 16 * static_cast<std::uint64_t>(i));
  }
  if (finish) display.finish("Downloaded demo to demo.bin");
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
  const std::string scenario = argc > 1 ? argv[1] : "";
  say("start\n");
  if (scenario == "finish") {
    paced(1024 * 1024, 16, true);
  } else if (scenario == "release") {
    paced(1024 * 1024, 8, false);
  } else if (scenario == "fast") {
    fast();
  } else {
    std::fprintf(stderr, "usage: progress_demo finish|release|fast\n");
    return 2;
  }
  return 0;
}
