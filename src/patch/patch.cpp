#include "patch/patch.hpp"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

namespace keelpost::patch {
namespace {

struct FreeContext {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// The first bytes of every zstd frame, little-endian. Anything else (a skippable frame, one of
// the legacy formats that libzstd may still decode) is no patch of ours and never reaches the
// decoder.
constexpr std::array<unsigned char, 4> kMagic = {
    ZSTD_MAGICNUMBER & 0xff, (ZSTD_MAGICNUMBER >> 8) & 0xff, (ZSTD_MAGICNUMBER >> 16) & 0xff,
    (ZSTD_MAGICNUMBER >> 24) & 0xff};

Error from_zstd(std::size_t code) {
  Error error;
  error.detail = ZSTD_getErrorName(code);
  switch (ZSTD_getErrorCode(code)) {
    case ZSTD_error_frameParameter_windowTooLarge:
      error.failure = Failure::WindowTooLarge;
      break;
    case ZSTD_error_checksum_wrong:
      error.failure = Failure::ChecksumMismatch;
      break;
    case ZSTD_error_memory_allocation:
      error.failure = Failure::OutOfMemory;
      break;
    default:
      error.failure = Failure::Corrupt;
      break;
  }
  return error;
}

}  // namespace

struct Decoder::State {
  std::unique_ptr<ZSTD_DCtx, FreeContext> context;
  std::uint64_t limit = 0;
  Sink sink;
  std::vector<char> out;
  std::uint64_t written = 0;
  std::size_t magic_seen = 0;  // how many bytes of the magic number have arrived
  bool frame_done = false;
  std::optional<Error> failed;

  Unexpected<Error> fail(Error error) {
    failed = error;
    context.reset();  // its buffers go at once, not when the caller drops the decoder
    return Unexpected(std::move(error));
  }
};

int window_log_for(std::uint64_t base_size, std::uint64_t limit) {
  const ZSTD_bounds bounds = ZSTD_dParam_getBounds(ZSTD_d_windowLogMax);
  const std::uint64_t reach = base_size > UINT64_MAX - limit ? UINT64_MAX : base_size + limit;
  int log = bounds.lowerBound;
  while (log < bounds.upperBound && (std::uint64_t{1} << log) < reach) ++log;
  return log;
}

Expected<Decoder, Error> Decoder::start(std::span<const char> base, std::uint64_t limit,
                                        Sink sink) {
  auto state = std::make_unique<State>();
  state->context.reset(ZSTD_createDCtx());
  if (!state->context) return Unexpected(Error{Failure::OutOfMemory, "no decoding context"});
  ZSTD_DCtx* context = state->context.get();
  const std::size_t set[] = {
      ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, window_log_for(base.size(), limit)),
      // An empty base is no prefix at all: libzstd takes a null one as "none".
      ZSTD_DCtx_refPrefix(context, base.empty() ? nullptr : base.data(), base.size()),
  };
  for (const std::size_t result : set) {
    if (ZSTD_isError(result)) return Unexpected(from_zstd(result));
  }
  state->limit = limit;
  state->sink = std::move(sink);
  state->out.resize(ZSTD_DStreamOutSize());
  return Decoder(std::move(state));
}

Decoder::Decoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;
Decoder::~Decoder() = default;

std::uint64_t Decoder::written() const {
  return state_->written;
}

Expected<void, Error> Decoder::feed(std::span<const char> piece) {
  State& s = *state_;
  if (s.failed) return Unexpected(*s.failed);
  if (piece.empty()) return {};
  if (s.frame_done) return s.fail({Failure::TrailingData, {}});
  // The magic number may arrive split over pieces; every byte of it is checked before libzstd
  // sees any.
  for (std::size_t i = 0; s.magic_seen < kMagic.size() && i < piece.size(); ++i) {
    if (static_cast<unsigned char>(piece[i]) != kMagic[s.magic_seen]) {
      return s.fail({Failure::NotAPatch, {}});
    }
    ++s.magic_seen;
  }
  ZSTD_inBuffer in{piece.data(), piece.size(), 0};
  for (;;) {
    ZSTD_outBuffer out{s.out.data(), s.out.size(), 0};
    const std::size_t result = ZSTD_decompressStream(s.context.get(), &out, &in);
    if (ZSTD_isError(result)) return s.fail(from_zstd(result));
    if (out.pos > 0) {
      if (out.pos > s.limit - s.written) {
        return s.fail({Failure::TooLong, "more than " + std::to_string(s.limit) + " bytes"});
      }
      if (!s.sink(std::span<const char>(s.out.data(), out.pos))) {
        return s.fail({Failure::SinkRefused, {}});
      }
      s.written += out.pos;
    }
    if (result == 0) {
      // The end of the frame, and all of it handed over. libzstd would take what follows for
      // another frame, decoded without the base.
      s.frame_done = true;
      if (in.pos < in.size) return s.fail({Failure::TrailingData, {}});
      return {};
    }
    // A full output buffer may leave decoded bytes inside libzstd: go on until it has room to
    // spare with the whole piece taken.
    if (in.pos == in.size && out.pos < out.size) return {};
  }
}

Expected<std::uint64_t, Error> Decoder::finish() {
  State& s = *state_;
  if (s.failed) return Unexpected(*s.failed);
  if (!s.frame_done) {
    return s.fail({Failure::Truncated, {}});
  }
  s.context.reset();
  return s.written;
}


}  // namespace keelpost::patch
