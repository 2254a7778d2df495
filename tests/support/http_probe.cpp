// Makes one request with the HTTP client and prints what the caller sees, so that process-level
// tests can compare it with what the server sent and received:
//
//   http_probe [--head] [--header "Name: value"]... [--release-after BYTES [--pause-ms MS]] URL
//
// --release-after releases the body once BYTES have arrived, after a pause of MS milliseconds
// (so that the transfer is idle, waiting for a silent server, when it is released).
// Output lines: "no response", or "status N", "length N|none", then either
// "body BYTES FNV1A64HEX end|error" or "released after BYTES"; after "no response" and a body's
// "error", "error KIND" names the client's error kind (its description goes to standard error);
// then "maxrss_kib N" and, in an AddressSanitizer build, "sanitized". The client has the
// program's limits.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "http/client.hpp"
#include "os/runtime.hpp"
#include "transfer/transfer.hpp"

namespace {

const char* kind_name(keelpost::http::ErrorKind kind) {
  using keelpost::http::ErrorKind;
  switch (kind) {
    case ErrorKind::InvalidUrl:
      return "invalid-url";
    case ErrorKind::NameNotResolved:
      return "name-not-resolved";
    case ErrorKind::ConnectionFailed:
      return "connection-failed";
    case ErrorKind::CertificateUntrusted:
      return "certificate-untrusted";
    case ErrorKind::CertificateNameMismatch:
      return "certificate-name-mismatch";
    case ErrorKind::CertificateRejected:
      return "certificate-rejected";
    case ErrorKind::TlsHandshakeFailed:
      return "tls-handshake-failed";
    case ErrorKind::ProxyFailed:
      return "proxy-failed";
    case ErrorKind::ProxySignInRefused:
      return "proxy-sign-in-refused";
    case ErrorKind::ProxySignInNeeded:
      return "proxy-sign-in-needed";
    case ErrorKind::TooManyRedirects:
      return "too-many-redirects";
    case ErrorKind::InsecureRedirect:
      return "insecure-redirect";
    case ErrorKind::InvalidAnswer:
      return "invalid-answer";
    case ErrorKind::Cut:
      return "cut";
    case ErrorKind::Stalled:
      return "stalled";
    case ErrorKind::RequestTooLarge:
      return "request-too-large";
    case ErrorKind::TimeLimitReached:
      return "time-limit-reached";
    case ErrorKind::ClientNotBuilt:
      return "client-not-built";
    case ErrorKind::Other:
      break;
  }
  return "other";
}

void print_error(const keelpost::http::Error& error) {
  std::printf("error %s\n", kind_name(error.kind));
  std::fprintf(stderr, "%s\n", keelpost::http::describe(error).c_str());
}

void print_maxrss() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("maxrss_kib %ld\n", usage.ru_maxrss);
#ifdef __SANITIZE_ADDRESS__
  // AddressSanitizer's quarantine keeps freed memory resident: the figure says nothing then.
  std::printf("sanitized\n");
#endif
}

int probe(int argc, char** argv) {
  using namespace keelpost;
  http::Method method = http::Method::Get;
  std::vector<http::Header> headers;
  std::uint64_t release_after = UINT64_MAX;
  long pause_ms = 0;
  std::string url;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--head") {
      method = http::Method::Head;
    } else if (arg == "--header" && i + 1 < argc) {
      const std::string line = argv[++i];
      const auto colon = line.find(':');
      std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.erase(0, 1);
      headers.push_back({line.substr(0, colon), value});
    } else if (arg == "--release-after" && i + 1 < argc) {
      release_after = std::stoull(argv[++i]);
    } else if (arg == "--pause-ms" && i + 1 < argc) {
      pause_ms = std::stol(argv[++i]);
    } else {
      url = arg;
    }
  }

  runtime::Runtime runtime;
  {
    http::Client client(kClientLimits);
    auto response = client.send(method, url, headers);
    if (!response) {
      std::printf("no response\n");
      print_error(response.error());
    } else {
      std::printf("status %u\n", response->status());
      if (const auto length = response->content_length()) {
        std::printf("length %llu\n", static_cast<unsigned long long>(*length));
      } else {
        std::printf("length none\n");
      }
      std::fflush(stdout);
      http::Body body = std::move(*response).into_body();
      std::uint64_t bytes = 0;
      std::uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a, 64 bits
      for (;;) {
        const http::Body::Item item = body.next();
        if (item.kind != http::Body::Kind::Data) {
          std::printf("body %llu %016llx %s\n", static_cast<unsigned long long>(bytes),
                      static_cast<unsigned long long>(hash),
                      item.kind == http::Body::Kind::End ? "end" : "error");
          if (item.error) print_error(*item.error);
          break;
        }
        for (const char c : item.data) {
          hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
        }
        bytes += item.data.size();
        if (bytes >= release_after) {
          std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
          std::printf("released after %llu\n", static_cast<unsigned long long>(bytes));
          break;
        }
      }
    }
  }
  runtime.shutdown();
  print_maxrss();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return probe(argc, argv);
}
