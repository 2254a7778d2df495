// libFuzzer target for the patch decoder: no patch may crash it or make it allocate without
// bound; what it hands over never passes the limit and adds up to what it reports; and a patch
// it accepts is one that libzstd's one-shot decoder, given the whole patch at once, turns into
// the same bytes, however the pieces were cut.
//
// Input: 2 bytes of base length, 3 of limit and 1 of piece size (little-endian), then the base,
// then the patch. scripts/fuzz.sh seeds the corpus with real patches in that form.
#include <zstd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "patch/patch.hpp"

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// The whole patch decoded in one call, with the same base and bound, into at most `limit` bytes.
bool decode_at_once(const std::string& base, const std::string& patch, std::size_t limit,
                    std::string& out) {
  ZSTD_DCtx* context = ZSTD_createDCtx();
  if (context == nullptr) fail("no context");
  ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax,
                         keelpost::patch::window_log_for(base.size(), limit));
  ZSTD_DCtx_refPrefix(context, base.empty() ? nullptr : base.data(), base.size());
  out.resize(limit);
  const std::size_t result =
      ZSTD_decompressDCtx(context, out.data(), out.size(), patch.data(), patch.size());
  ZSTD_freeDCtx(context);
  if (ZSTD_isError(result)) return false;
  out.resize(result);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kHeader = 6;
  if (size < kHeader) return 0;
  const std::size_t base_length = std::min<std::size_t>(data[0] | (data[1] << 8), size - kHeader);
  // At most 1 MiB of result, so that a patch that expands a few bytes into a lot cannot make a
  // run slow.
  const std::size_t limit = (data[2] | (data[3] << 8) | (data[4] << 16)) & 0xfffff;
  const std::size_t piece = std::size_t{1} + data[5];
  const std::string base(reinterpret_cast<const char*>(data) + kHeader, base_length);
  const std::string patch(reinterpret_cast<const char*>(data) + kHeader + base_length,
                          size - kHeader - base_length);

  std::string output;
  auto decoder = keelpost::patch::Decoder::start(base, limit, [&](std::span<const char> bytes) {
    if (bytes.empty()) fail("the sink was handed an empty piece");
    output.append(bytes.data(), bytes.size());
    return true;
  });
  if (!decoder) fail("no decoder");
  bool ok = true;
  for (std::size_t at = 0; ok && at < patch.size(); at += piece) {
    const std::size_t length = std::min(piece, patch.size() - at);
    ok = decoder->feed(std::span<const char>(patch).subspan(at, length)).has_value();
  }
  if (output.size() > limit) fail("more output than the limit");
  if (decoder->written() != output.size()) fail("written() differs from what the sink received");
  if (!ok) return 0;
  const auto total = decoder->finish();
  if (!total) return 0;
  if (*total != output.size()) fail("finish() differs from what the sink received");

  std::string at_once;
  if (!decode_at_once(base, patch, limit, at_once)) fail("accepted in pieces, refused at once");
  if (at_once != output) fail("in pieces and at once give different results");
  return 0;
}
