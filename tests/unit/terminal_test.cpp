#include "platform/terminal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

using keelpost::terminal::Stream;

TEST(PipeName, RecognisesMsysAndCygwinTerminalsOnly) {
  struct Case {
    const wchar_t* name;
    bool terminal;
  };
  const Case cases[] = {
      {L"\\msys-1888ae32e00d56aa-pty0-to-master", true},
      {L"\\msys-1888ae32e00d56aa-pty3-from-master", true},
      {L"\\cygwin-e022582115c10879-pty0-to-master", true},
      // Both parts are needed: other pipes of those runtimes are no terminals.
      {L"\\msys-1888ae32e00d56aa-cygwin-connect", false},
      {L"\\cygwin-e022582115c10879-lpipe", false},
      {L"\\some-tool-pty0", false},
      {L"\\Device\\NamedPipe\\build-output", false},
      {L"", false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(keelpost::terminal::is_msys_pty_pipe_name(cases[i].name), cases[i].terminal)
        << "case " << i;
  }
}

TEST(ColourDecision, FollowsTermClicolorAndClicolorForce) {
  using keelpost::terminal::colour_wanted;
  using keelpost::terminal::term_takes_colour;
  EXPECT_FALSE(term_takes_colour(nullptr));
  EXPECT_FALSE(term_takes_colour("dumb"));
  EXPECT_TRUE(term_takes_colour("xterm-256color"));
  EXPECT_TRUE(term_takes_colour("dumb2"));

  struct Case {
    bool colour_terminal;
    const char* clicolor;
    const char* clicolor_force;
    bool wanted;
  };
  const Case cases[] = {
      {true, nullptr, nullptr, true},  // unset CLICOLOR allows colour
      {true, "1", nullptr, true},       {true, "", nullptr, true},
      {true, "0", nullptr, false},      {true, "00", nullptr, true},
      {false, nullptr, nullptr, false}, {false, "1", nullptr, false},
      {false, nullptr, "1", true},      {false, nullptr, "yes", true},
      {false, nullptr, "", true},                                // set, and not "0"
      {false, nullptr, "0", false},     {true, "0", "1", true},  // forcing beats CLICOLOR=0
      {true, nullptr, "0", true},  // CLICOLOR_FORCE=0 does not switch a colour terminal off
  };
  for (const auto& c : cases) {
    EXPECT_EQ(colour_wanted(c.colour_terminal, c.clicolor, c.clicolor_force), c.wanted)
        << "terminal=" << c.colour_terminal << " CLICOLOR=" << (c.clicolor ? c.clicolor : "(unset)")
        << " CLICOLOR_FORCE=" << (c.clicolor_force ? c.clicolor_force : "(unset)");
  }
}

// Puts a descriptor in place of standard error for the life of the object.
class StderrReplaced {
 public:
  explicit StderrReplaced(int fd) : saved_(dup(STDERR_FILENO)) { dup2(fd, STDERR_FILENO); }
  ~StderrReplaced() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

TEST(PosixTerminal, PseudoTerminalIsATerminalWithItsWindowWidth) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  winsize size{};
  size.ws_row = 30;
  size.ws_col = 123;
  ASSERT_EQ(ioctl(slave, TIOCSWINSZ, &size), 0);
  {
    StderrReplaced replaced(slave);
    EXPECT_TRUE(keelpost::terminal::is_terminal(Stream::Err));
    EXPECT_EQ(keelpost::terminal::width(Stream::Err), std::optional<unsigned>(123));
    // A window whose size was never set reads as unknown, not as zero columns.
    size.ws_col = 0;
    ioctl(slave, TIOCSWINSZ, &size);
    EXPECT_EQ(keelpost::terminal::width(Stream::Err), std::nullopt);
  }
  close(slave);
  close(master);
}

TEST(PosixTerminal, PipeIsNoTerminalAndGetsTheBytesWrittenWhole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string text(3000, 'x');
  {
    StderrReplaced replaced(fds[1]);
    EXPECT_FALSE(keelpost::terminal::is_terminal(Stream::Err));
    EXPECT_EQ(keelpost::terminal::width(Stream::Err), std::nullopt);
    keelpost::terminal::write(Stream::Err, text);
  }
  close(fds[1]);
  std::string read_back;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) read_back.append(buffer, n);
  close(fds[0]);
  EXPECT_EQ(read_back, text);
}

}  // namespace
