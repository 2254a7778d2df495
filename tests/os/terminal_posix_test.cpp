// The terminal layer on POSIX: what it finds out about real descriptors and how it writes.
#include "os/terminal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

using keelpost::terminal::Stream;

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
