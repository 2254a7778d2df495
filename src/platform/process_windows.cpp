// The command line as Windows keeps it, in UTF-16, carried on as UTF-8; the standard streams in
// binary mode.
#include <windows.h>
// After windows.h, whose types they use.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>

#include "platform/process.hpp"
#include "platform/utf16.hpp"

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

void prepare_standard_streams() {
  // Text mode would turn every "\n" into "\r\n" on the way out; the program's lines are bytes.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace keelpost::process
