// libFuzzer target for the jar patch decoder: no installed jar and no patch may crash it, make it
// read outside its inputs or allocate without bound; what it hands over never passes the limit,
// and a rebuild it reports as done handed over exactly the length the patch states.
//
// Input: 2 bytes of the installed jar's length, 3 of the limit (little-endian), then the jar,
// then the patch. scripts/fuzz.sh seeds the corpus with jar patches that keelpost-publish made
// between the tests' jars.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "patch/jar.hpp"

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace jar = keelpost::patch::jar;
  constexpr std::size_t kHeader = 5;
  if (size < kHeader) return 0;
  const std::size_t installed_length =
      std::min<std::size_t>(data[0] | (data[1] << 8), size - kHeader);
  // At most 1 MiB rebuilt, 256 KiB per entry expanded, so that a run stays quick.
  const std::uint64_t limit = (data[2] | (data[3] << 8) | (data[4] << 16)) & 0xfffff;
  const std::span<const char> installed(reinterpret_cast<const char*>(data) + kHeader,
                                        installed_length);
  const std::span<const char> patch(reinterpret_cast<const char*>(data) + kHeader + installed_length,
                                    size - kHeader - installed_length);
  constexpr keelpost::zip::Limits kLimits{256, 256, 16};
  std::uint64_t handed = 0;
  auto rebuilt = jar::rebuild(installed, patch, limit, kLimits, 2, [&](std::span<const char> piece) {
    if (piece.empty()) fail("the sink was handed an empty piece");
    handed += piece.size();
    return true;
  });
  if (handed > limit) fail("more output than the limit");
  if (!rebuilt) return 0;
  if (*rebuilt != handed) fail("the reported length differs from what the sink received");
  const auto header = jar::read_header(patch);
  if (!header || header->length != handed) fail("a rebuild of another length than stated");
  return 0;
}
