// keelpost-publish: the publisher's tool that scripts/publish.sh runs for each earlier release.
//
//   keelpost-publish jar-patch [-l LEVEL] EARLIER RELEASE OUT
//
// writes OUT (a new file) with the patch that rebuilds RELEASE from EARLIER through their
// expanded forms, compressed at zstd's LEVEL (1 to 22, default 19), after rebuilding RELEASE
// from it and comparing. One line on standard error says how its entries come. Exit status 0
// when written; 3 when no such patch can be made between these files (one is no jar that is read,
// the line says why); 2 for a wrong command line; 1 for any other failure.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "limits.hpp"
#include "publish/jar_patch_maker.hpp"
#include "zip/zip.hpp"

namespace {

constexpr int kWritten = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kNoJarPatch = 3;

int usage() {
  std::fputs("usage: keelpost-publish jar-patch [-l LEVEL] EARLIER RELEASE OUT\n", stderr);
  return kUsage;
}

std::optional<std::string> read_whole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// OUT is made new: a name that is already there (a link, another file) is never written through.
bool write_new(const char* path, const std::string& bytes) {
  std::FILE* file = std::fopen(path, "wbx");
  if (file == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  const bool closed = std::fclose(file) == 0;
  if (written && closed) return true;
  std::remove(path);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] != "jar-patch") return usage();
  args.erase(args.begin());
  int level = 19;
  if (!args.empty() && args[0] == "-l") {
    if (args.size() < 2) return usage();
    const std::string& text = args[1];
    if (text.empty() || text.size() > 2 || text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(text) < 1 || std::stoi(text) > 22) {
      std::fprintf(stderr, "keelpost-publish: the level must be a whole number from 1 to 22, not '%s'\n",
                   text.c_str());
      return kUsage;
    }
    level = std::stoi(text);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() != 3) return usage();
  const auto earlier = read_whole(args[0].c_str());
  const auto release = read_whole(args[1].c_str());
  for (const auto& [file, path] : {std::pair{&earlier, &args[0]}, std::pair{&release, &args[1]}}) {
    if (!*file) {
      std::fprintf(stderr, "keelpost-publish: cannot read '%s': %s\n", path->c_str(),
                   std::strerror(errno));
      return kFailed;
    }
  }
  using namespace keelpost;
  const zip::Limits limits{limits::kJarEntries, limits::kJarNameBytes, limits::kJarExpansionFactor};
  const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
  auto made = publish::make_jar_patch(*earlier, *release, limits, level, workers);
  if (!made) {
    std::fprintf(stderr, "%s%s\n", made.error().not_jars ? "no jar patch: " : "keelpost-publish: ",
                 made.error().why.c_str());
    return made.error().not_jars ? kNoJarPatch : kFailed;
  }
  if (!write_new(args[2].c_str(), made->bytes)) {
    std::fprintf(stderr, "keelpost-publish: cannot write '%s' as a new file: %s\n",
                 args[2].c_str(), std::strerror(errno));
    return kFailed;
  }
  std::fprintf(stderr,
               "jar patch: %zu bytes; entries: %llu copied, %llu deflated again, %llu stored, "
               "%llu carried as they are (zlib %s)\n",
               made->bytes.size(), static_cast<unsigned long long>(made->copied),
               static_cast<unsigned long long>(made->deflated),
               static_cast<unsigned long long>(made->stored),
               static_cast<unsigned long long>(made->carried),
               zip::linked_zlib_version().c_str());
  return kWritten;
}
