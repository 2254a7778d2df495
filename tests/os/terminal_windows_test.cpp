// Terminal facts on Windows with real handles: MSYS and Cygwin terminals are named pipes, and
// the NUL device, plain pipes and files are no terminals. What a console shows is checked on a
// real console in console_screen.cpp.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "os/terminal.hpp"

namespace keelpost::terminal {
namespace {

// Puts a handle in place of standard error for one test and restores the old one.
class StandardErrorAs {
 public:
  explicit StandardErrorAs(HANDLE h) : saved_(GetStdHandle(STD_ERROR_HANDLE)) {
    SetStdHandle(STD_ERROR_HANDLE, h);
  }
  ~StandardErrorAs() { SetStdHandle(STD_ERROR_HANDLE, saved_); }

 private:
  HANDLE saved_;
};

struct Pipe {
  HANDLE server = INVALID_HANDLE_VALUE;
  HANDLE client = INVALID_HANDLE_VALUE;
  ~Pipe() {
    if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
    if (server != INVALID_HANDLE_VALUE) CloseHandle(server);
  }
};

void open_named_pipe(const std::wstring& name, Pipe& pipe) {
  const std::wstring path = L"\\\\.\\pipe\\" + name;
  pipe.server = CreateNamedPipeW(path.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                 4096, 4096, 0, nullptr);
  ASSERT_NE(pipe.server, INVALID_HANDLE_VALUE) << GetLastError();
  pipe.client = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(pipe.client, INVALID_HANDLE_VALUE) << GetLastError();
}

TEST(WindowsTerminal, NamedPipesOfMsysAndCygwinTerminalsOnly) {
  struct Case {
    const wchar_t* name;
    bool terminal;
  };
  const Case cases[] = {
      {L"msys-1888ae32e00d56aa-pty0-to-master", true},
      {L"cygwin-e022582115c10879-pty1-to-master", true},
      {L"msys-1888ae32e00d56aa-cygwin-connect", false},
      {L"keelpost-build-output", false},
  };
  for (const auto& c : cases) {
    Pipe pipe;
    open_named_pipe(c.name, pipe);
    StandardErrorAs err(pipe.client);
    EXPECT_EQ(is_terminal(Stream::Err), c.terminal) << std::string(c.name, c.name + wcslen(c.name));
    // A pipe has no console window, so there is no width to read.
    EXPECT_EQ(width(Stream::Err), std::nullopt);
  }
}

TEST(WindowsTerminal, NulAnonymousPipesAndFilesAreNoTerminals) {
  // The C runtime's _isatty says yes for NUL; the display must not draw there.
  const HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(nul, INVALID_HANDLE_VALUE);
  {
    StandardErrorAs err(nul);
    EXPECT_FALSE(is_terminal(Stream::Err));
  }
  CloseHandle(nul);

  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
  {
    StandardErrorAs err(write_end);
    EXPECT_FALSE(is_terminal(Stream::Err));
  }
  CloseHandle(read_end);
  CloseHandle(write_end);

  wchar_t directory[MAX_PATH];
  wchar_t path[MAX_PATH];
  ASSERT_NE(GetTempPathW(MAX_PATH, directory), 0u);
  ASSERT_NE(GetTempFileNameW(directory, L"kp", 0, path), 0u);
  const HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  {
    StandardErrorAs err(file);
    EXPECT_FALSE(is_terminal(Stream::Err));
    EXPECT_EQ(width(Stream::Err), std::nullopt);
    EXPECT_FALSE(enable_control_sequences(Stream::Err));
  }
  CloseHandle(file);
}

TEST(WindowsTerminal, WriteSendsTheBytesUnchangedWhereThereIsNoConsole) {
  // No "\r\n" for "\n", no code page conversion, an ill-formed byte left as it is.
  const std::string frame = "\x1b[2A\r\x1b[2Kline 1\n\xe2\x96\x88 line 2 \xff\n";
  {
    Pipe pipe;
    open_named_pipe(L"msys-00000000-pty9-to-master", pipe);
    {
      StandardErrorAs err(pipe.client);
      write(Stream::Err, frame);
    }
    std::string received(frame.size() + 16, '\0');
    DWORD got = 0;
    ASSERT_TRUE(
        ReadFile(pipe.server, received.data(), static_cast<DWORD>(received.size()), &got, nullptr));
    received.resize(got);
    EXPECT_EQ(received, frame);
  }

  wchar_t directory[MAX_PATH];
  wchar_t path[MAX_PATH];
  ASSERT_NE(GetTempPathW(MAX_PATH, directory), 0u);
  ASSERT_NE(GetTempFileNameW(directory, L"kp", 0, path), 0u);
  const HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  {
    StandardErrorAs err(file);
    write(Stream::Err, frame);
  }
  SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  std::string stored(frame.size() + 16, '\0');
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(file, stored.data(), static_cast<DWORD>(stored.size()), &got, nullptr));
  stored.resize(got);
  CloseHandle(file);
  EXPECT_EQ(stored, frame);
}

}  // namespace
}  // namespace keelpost::terminal
