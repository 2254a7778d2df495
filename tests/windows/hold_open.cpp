// Holds a file open the way a running Java service holds its package: readable and writable by
// others, but without FILE_SHARE_DELETE, so that nothing can rename another file onto it. With
// --share-all, as a reader that lets others do anything with it (a virus scanner, say): only a
// program that asks to share nothing is kept out.
//
//   hold_open.exe [--share-all] FILE      (a relative name such as last/quorlan.jar)
//
// Writes "held" and a line break to standard output once the file is open, then keeps it open
// until standard input ends. Exit status 1 when the file cannot be opened.
#include <windows.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  const bool share_all = argc == 3 && std::strcmp(argv[1], "--share-all") == 0;
  if (argc != 2 && !share_all) {
    std::fputs("usage: hold_open [--share-all] FILE\n", stderr);
    return 2;
  }
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | (share_all ? FILE_SHARE_DELETE : 0);
  const HANDLE file = CreateFileA(argv[argc - 1], GENERIC_READ, share, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "cannot open the file: error %lu\n", GetLastError());
    return 1;
  }
  std::fputs("held\n", stdout);
  std::fflush(stdout);
  char buffer[256];
  DWORD got = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) &&
         got > 0) {
  }
  CloseHandle(file);
  return 0;
}
