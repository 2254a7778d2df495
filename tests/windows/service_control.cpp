// Stands in for net.exe in the tests of the administrators' batch file: the service is never
// touched, each call is noted as net's own lines would be, and starting fails on request.
//
//   service_control.exe stop|start SERVICE
//
// Writes "service control: " and the first argument on a line of its own (standard output is in
// text mode: CRLF, as net.exe writes). With a file start-fails (stop-fails) in the current
// directory, "start" ("stop") also writes net's line for a service that did not start (stop) and
// ends with net's status for it, 2; otherwise the status is 0.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: service_control stop|start SERVICE\n", stderr);
    return 1;
  }
  std::printf("service control: %s\n", argv[1]);
  const bool start = std::strcmp(argv[1], "start") == 0;
  if (std::FILE* marker = std::fopen(start ? "start-fails" : "stop-fails", "rb")) {
    std::fclose(marker);
    std::fputs(start ? "System error 1069 has occurred.\n"
                     : "The service could not be controlled in its present state.\n",
               stdout);
    return 2;
  }
  return 0;
}
