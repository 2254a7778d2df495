// What a real Windows console shows of the program's output, read back cell by cell
// (ReadConsoleOutputCharacterW) once the progress display and the messages have been written.
//
// It needs a console whose output code page is 437, as a stock one has. Under Wine a program
// gets a console only when it starts on a pseudo-terminal, which is how CTest runs this:
//   script -qec "wine console_screen.exe" /dev/null      (with LANG=C.UTF-8: code page 437)
// Without such a console every test fails.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "os/terminal.hpp"
#include "output.hpp"
#include "text/utf16_windows.hpp"
#include "transfer/progress.hpp"
#include "transfer/transfer_steps.hpp"

namespace keelpost {
namespace {

using namespace std::chrono_literals;
using terminal::Stream;

constexpr unsigned kStockCodePage = 437;

class ConsoleScreen : public testing::Test {
 protected:
  void SetUp() override {
    out_ = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    ASSERT_NE(GetConsoleScreenBufferInfo(out_, &info), 0)
        << "no console: start this program on a pseudo-terminal";
    ASSERT_EQ(GetConsoleOutputCP(), kStockCodePage);
    columns_ = static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
    buffer_columns_ = static_cast<DWORD>(info.dwSize.X);
    // A blank screen with the cursor at the top, so that rows count from 0. GoogleTest has
    // written its own lines by now and writes no more until the test body is done.
    DWORD done = 0;
    FillConsoleOutputCharacterW(out_, L' ', buffer_columns_ * static_cast<DWORD>(info.dwSize.Y),
                                COORD{0, 0}, &done);
    SetConsoleCursorPosition(out_, COORD{0, 0});
  }

  void TearDown() override {
    // Whatever was written, the console keeps the code page the user has.
    EXPECT_EQ(GetConsoleOutputCP(), kStockCodePage);
    if (out_ != INVALID_HANDLE_VALUE) CloseHandle(out_);
  }

  // The first `count` rows of the screen as UTF-8, each without its trailing blanks.
  std::vector<std::string> rows(SHORT count) const {
    std::vector<std::string> result;
    for (SHORT y = 0; y < count; ++y) {
      std::wstring cells(buffer_columns_, L' ');
      DWORD got = 0;
      ReadConsoleOutputCharacterW(out_, cells.data(), buffer_columns_, COORD{0, y}, &got);
      cells.resize(got);
      cells.erase(cells.find_last_not_of(L' ') + 1);
      result.push_back(utf16::to_utf8(std::wstring_view(cells)));
    }
    return result;
  }

  COORD cursor() const {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    GetConsoleScreenBufferInfo(out_, &info);
    return info.dwCursorPosition;
  }

  // The display as it is on standard error's console when ANSI processing cannot be switched
  // on (Wine's console takes the switch but then prints the sequences): the console's own
  // cursor and fill calls, no colour. The clock is the test's.
  progress::Environment environment() {
    progress::Environment env;
    env.now = [this] { return now_; };
    env.width = [] { return terminal::width(Stream::Err); };
    env.colour = [] { return false; };
    env.write = [](std::string_view text) { terminal::write(Stream::Err, text); };
    env.is_terminal = terminal::is_terminal(Stream::Err);
    env.blank_lines_above = [](std::size_t lines) {
      terminal::blank_lines_above(Stream::Err, lines);
    };
    return env;
  }

  // Line 2 of a frame: its bar, `cell` repeated, takes what the rest leaves of the width.
  std::string status_line(std::u16string_view before_bar, char16_t cell,
                          std::u16string_view after_bar) const {
    const std::size_t bar = columns_ - before_bar.size() - after_bar.size();
    return utf16::to_utf8(std::u16string(before_bar) + std::u16string(bar, cell) +
                          std::u16string(after_bar));
  }

  HANDLE out_ = INVALID_HANDLE_VALUE;
  std::size_t columns_ = 0;
  DWORD buffer_columns_ = 0;
  progress::Clock::time_point now_{};
};

// A transfer as the program draws it: the first frame, the three step lines on standard
// output, frames redrawn over the last two of them, then the final frame.
TEST_F(ConsoleScreen, TransferDisplayReadsBackAsItsFrames) {
  ASSERT_EQ(columns_, 80u);
  const std::string url = "https://updates.orvane.example/quorlan-\u00e9t\u00e9.jar";
  constexpr std::uint64_t total = 1 << 20;
  {
    progress::Display display(total, environment());
    display.set_style(progress::transfer_template, progress::transfer_progress_chars);
    display.set_message("Downloading " + url);
    print("Seeking in file.\n");
    print("Fresh file..\n");
    print("Commencing transfer\n");
    // 64 KiB every 125 ms: 1907 ns a byte, 524383 bytes a second.
    for (std::uint64_t i = 1; i <= 16; ++i) {
      now_ += 125ms;
      display.set_position(total / 16 * i);
    }
    display.finish("Downloaded " + url + " to quorlan.jar.new");
  }
  const auto screen = rows(7);
  const COORD at = cursor();

  const std::vector<std::string> expected = {
      "Downloading https://updates.orvane.example/quorlan-\u00e9t\u00e9.jar",
      status_line(u"\u2801 [00:00:00] [", u' ', u"] 0B/1.00MB (0B/s, 0s)"),
      "Seeking in file.",
      "Downloaded https://updates.orvane.example/quorlan-\u00e9t\u00e9.jar to quorlan.jar.new",
      status_line(u"  [00:00:02] [", u'\u2588', u"] 1.00MB/1.00MB (512.09KB/s, 0s)"),
      "",
      "",
  };
  for (std::size_t y = 0; y < expected.size(); ++y)
    EXPECT_EQ(screen[y], expected[y]) << "row " << y;
  EXPECT_EQ(at.X, 0);
  EXPECT_EQ(at.Y, 5);
}

TEST_F(ConsoleScreen, ReleasedDisplayBlanksItsLines) {
  print("Commencing transfer\n");
  {
    progress::Display display(1000, environment());
    display.set_style(progress::transfer_template, progress::transfer_progress_chars);
    display.set_message("Downloading https://updates.orvane.example/sync.cmd");
    now_ += 100ms;
    display.set_position(500);
  }
  const auto screen = rows(4);
  const COORD at = cursor();
  EXPECT_EQ(screen, (std::vector<std::string>{"Commencing transfer", "", "", ""}));
  EXPECT_EQ(at.X, 0);
  EXPECT_EQ(at.Y, 1);
}

// Text from a hostile version.txt, as the display and a failure text show it: every control
// character written out, each line on one row (of 80), and the console's title untouched.
TEST_F(ConsoleScreen, TextFromOutsideIsWrittenOut) {
  const char raw[] =
      "v\x1b]0;owned\x07\x1b[2J\r\n\0\xc2\x9b"
      "2J";
  const std::string url(raw, sizeof raw - 1);  // with its NUL
  const std::string shown = R"(v\x1b]0;owned\x07\x1b[2J\r\n\x00\u009b2J)";
  wchar_t title[256] = {};
  GetConsoleTitleW(title, 256);
  const std::wstring title_before = title;
  {
    progress::Display display(1000, environment());
    display.set_style(progress::transfer_template, progress::transfer_progress_chars);
    display.set_message("Downloading " + transfer_steps::shown(url));
    EXPECT_EQ(rows(1)[0], "Downloading " + shown);
  }
  print("download failed: Failed to GET from '" + transfer_steps::shown(url) + "'\n");
  EXPECT_EQ(rows(2),
            (std::vector<std::string>{"download failed: Failed to GET from '" + shown + "'", ""}));
  GetConsoleTitleW(title, 256);
  EXPECT_EQ(std::wstring(title), title_before);
}

TEST_F(ConsoleScreen, MessagesKeepTheirCharacters) {
  print("removing file \u043a\u043b\u044e\u0447-\u00fc.txt\n");
  print_error("error: unexpected argument '\u00e9\u20ac' found\n");
  print("ill-formed \xff byte, cut \xe2\x96\n");
  // A line exactly as wide as the console, then the next one directly below it.
  print(std::string(columns_ - 1, '=') + "\u2588\n");
  print("next\n");
  const auto screen = rows(6);
  const COORD at = cursor();
  EXPECT_EQ(screen, (std::vector<std::string>{
                        "removing file \u043a\u043b\u044e\u0447-\u00fc.txt",
                        "error: unexpected argument '\u00e9\u20ac' found",
                        "ill-formed \uFFFD byte, cut \uFFFD",
                        std::string(columns_ - 1, '=') + "\u2588",
                        "next",
                        "",
                    }));
  EXPECT_EQ(at.Y, 5);
}

}  // namespace
}  // namespace keelpost
