// Stands in, in the tests of the administrators' batch file, for the Windows tools that Wine
// lacks or only pretends to have; which one it is, it tells by its own file name:
//
//   certutil.exe -hashfile FILE SHA256   prints the file's SHA-256 between certutil's two lines,
//                                        or certutil's failure and its status
//   eventcreate.exe /L LOG /SO SOURCE /T TYPE /ID ID /D TEXT
//                                        appends one line to events.txt in the current directory:
//                                        its arguments, each after a tab; fails (status 1) while a
//                                        file eventcreate-fails is there
//   powershell.exe ... -Command Get-Date -Format yyyy-MM-ddTHH:mm:sszzz
//                                        prints the local time in that form, with the offset
//
// Standard output is in text mode: CRLF, as the tools write.
#include <windows.h>
#include <bcrypt.h>
#include <shellapi.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string own_name(const char* argv0) {
  std::string name = argv0;
  const auto slash = name.find_last_of("\\/");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

int certutil(int argc, char** argv) {
  if (argc != 4 || std::strcmp(argv[1], "-hashfile") != 0 || std::strcmp(argv[3], "SHA256") != 0) {
    std::puts("CertUtil: Unknown arguments.");
    return 1;
  }
  std::FILE* file = std::fopen(argv[2], "rb");
  if (file == nullptr) {
    std::puts("CertUtil: -hashfile command FAILED: 0x80070002 (WIN32: 2 ERROR_FILE_NOT_FOUND)");
    return static_cast<int>(0x80070002u);
  }
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  unsigned char digest[32];
  bool ok = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0 &&
            BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0;
  std::vector<unsigned char> buffer(1 << 16);
  for (std::size_t got; ok && (got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0;) {
    ok = BCryptHashData(hash, buffer.data(), static_cast<ULONG>(got), 0) == 0;
  }
  ok = ok && !std::ferror(file) && BCryptFinishHash(hash, digest, sizeof digest, 0) == 0;
  std::fclose(file);
  if (hash != nullptr) BCryptDestroyHash(hash);
  if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
  if (!ok) {
    std::puts("CertUtil: -hashfile command FAILED: 0x80004005 (-2147467259 E_FAIL)");
    return static_cast<int>(0x80004005u);
  }
  std::printf("SHA256 hash of %s:\n", argv[2]);
  for (unsigned char byte : digest) std::printf("%02x", byte);
  std::puts("\nCertUtil: -hashfile command completed successfully.");
  return 0;
}

// The arguments as the program received them, in UTF-16, written in UTF-8: the event log keeps
// text whole, whatever the console's code page.
int eventcreate() {
  if (std::FILE* marker = std::fopen("eventcreate-fails", "rb")) {
    std::fclose(marker);
    std::puts("ERROR: Access is denied.");
    return 1;
  }
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  std::FILE* events = std::fopen("events.txt", "ab");
  if (events == nullptr || args == nullptr) return 1;
  for (int i = 1; i < count; ++i) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, args[i], -1, nullptr, 0, nullptr, nullptr);
    std::string utf8(length > 0 ? length - 1 : 0, '\0');
    if (length > 1) {
      WideCharToMultiByte(CP_UTF8, 0, args[i], -1, utf8.data(), length, nullptr, nullptr);
    }
    std::fprintf(events, "%s%s", i > 1 ? "\t" : "", utf8.c_str());
  }
  LocalFree(args);
  std::fputs("\n", events);
  std::fclose(events);
  std::puts("SUCCESS: An event of the given type was created in the log.");
  return 0;
}

int powershell(int argc, char** argv) {
  const std::string wanted = "Get-Date -Format yyyy-MM-ddTHH:mm:sszzz";
  std::string command;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-Command") == 0) {
      for (int j = i + 1; j < argc; ++j) command += (j > i + 1 ? " " : "") + std::string(argv[j]);
      break;
    }
  }
  if (command != wanted) return 1;
  SYSTEMTIME now{};
  GetLocalTime(&now);
  TIME_ZONE_INFORMATION zone{};
  const DWORD which = GetTimeZoneInformation(&zone);
  long bias = zone.Bias + (which == TIME_ZONE_ID_DAYLIGHT ? zone.DaylightBias : zone.StandardBias);
  const long offset = -bias;
  std::printf("%04u-%02u-%02uT%02u:%02u:%02u%c%02ld:%02ld\n", now.wYear, now.wMonth, now.wDay,
              now.wHour, now.wMinute, now.wSecond, offset < 0 ? '-' : '+',
              (offset < 0 ? -offset : offset) / 60, (offset < 0 ? -offset : offset) % 60);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string name = own_name(argv[0]);
  if (name == "certutil.exe") return certutil(argc, argv);
  if (name == "eventcreate.exe") return eventcreate();
  if (name == "powershell.exe") return powershell(argc, argv);
  std::fprintf(stderr, "windows_tools: not a tool it stands in for: %s\n", name.c_str());
  return 1;
}
