// Ends a program with TerminateProcess, as a stopped scheduled task or Task Manager's "End task"
// does, at a chosen moment: once a file has reached a given length.
//
//   terminate_when.exe FILE LENGTH PROGRAM [ARGUMENT...]
//
// Starts PROGRAM with the arguments and this program's standard streams, waits until FILE (a
// name relative to the current directory) holds at least LENGTH bytes, then terminates PROGRAM
// with exit code 1 and ends with the code it ended with. Status 2 and a line on standard error
// when PROGRAM cannot be started, or ends or takes two minutes before FILE is that long.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

int main() {
  int count = 0;
  LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
  if (words == nullptr || count < 4) {
    std::fputs("usage: terminate_when FILE LENGTH PROGRAM [ARGUMENT...]\n", stderr);
    return 2;
  }
  const wchar_t* file = words[1];
  const unsigned long long length = std::wcstoull(words[2], nullptr, 10);
  // Each argument quoted; none that the tests pass holds a quote.
  std::wstring command;
  for (int i = 3; i < count; ++i) {
    if (std::wcschr(words[i], L'"') != nullptr) {
      std::fputs("an argument holds a quote\n", stderr);
      return 2;
    }
    command += (i > 3 ? L" \"" : L"\"") + std::wstring(words[i]) + L"\"";
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &process)) {
    std::fprintf(stderr, "cannot start the program: error %lu\n", GetLastError());
    return 2;
  }
  CloseHandle(process.hThread);
  for (int waited = 0;; waited += 10) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (GetFileAttributesExW(file, GetFileExInfoStandard, &data) &&
        ((static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow) >=
            length) {
      break;
    }
    if (WaitForSingleObject(process.hProcess, 10) == WAIT_OBJECT_0 || waited > 120000) {
      std::fputs("the program ended or took too long before the file was that long\n", stderr);
      TerminateProcess(process.hProcess, 1);
      return 2;
    }
  }
  TerminateProcess(process.hProcess, 1);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 2;
  GetExitCodeProcess(process.hProcess, &status);
  return static_cast<int>(status);
}
