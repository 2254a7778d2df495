// The command line as Windows keeps it, in UTF-16, carried on as UTF-8; the standard streams in
// binary mode.
#include <windows.h>
// After windows.h, whose types they use.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "os/process.hpp"
#include "text/utf16_windows.hpp"

namespace keelpost::process {

std::vector<std::string> command_line(int argc, char** argv) {
  // argv holds the words in the ANSI code page, which loses every character outside it; the
  // system's own UTF-16 copy has them all.
  int count = 0;
  LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
  if (words == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> result;
  result.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) result.push_back(utf16::to_utf8(std::wstring_view(words[i])));
  LocalFree(words);
  return result;
}

namespace {

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      // Ends the process at once with the status that the system's own handler gives, but
      // without ExitProcess: that runs the C runtime's and the libraries' shutdown while the
      // main thread may be inside them, holding their locks, and can hang there. Nothing needs
      // undoing: every file appears under its real name only whole, and the system closes every
      // handle, the directory hold's among them.
      TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void prepare_interrupts() {
  // Windows has no SIGPIPE: a write to a closed pipe fails. A process started with Ctrl-C
  // ignored (its own process group) gets no CTRL_C_EVENT, so the handler changes nothing there.
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

void prepare_standard_streams() {
  // Text mode would turn every "\n" into "\r\n" on the way out; the program's lines are bytes.
  // A stream without a descriptor (started with none) is left alone: the UCRT would abort the
  // process for an invalid one.
  for (FILE* stream : {stdout, stderr}) {
    const int descriptor = _fileno(stream);
    if (descriptor >= 0) _setmode(descriptor, _O_BINARY);
  }
}

void end_now(int status) {
  // All threads at once, as the Ctrl-C handler ends the process. ExitProcess (which _Exit calls)
  // first ends the other threads and then the process: under Wine, a thread that is ended so
  // while blocked sometimes dies writing "wine client error: ... sendmsg: ..." on standard error.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  std::_Exit(status);  // only if the system refused
}

}  // namespace keelpost::process
