// A file rebuilt from an earlier one and a binary patch: a zstd frame made with
// `zstd --patch-from=<base> <new>`, which refers back into the base as into history that came
// before its own output. The patch arrives in pieces as the network hands them over, and the
// rebuilt file leaves in pieces too, so that neither is ever held whole.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/expected.hpp"

namespace keelpost::patch {

enum class Failure {
  NotAPatch,         // it does not start with a zstd frame (another format, a skippable frame)
  WindowTooLarge,    // the frame asks for more history than the base and the limit can need
  Corrupt,           // libzstd cannot decode it: damaged, or made from another base
  ChecksumMismatch,  // decoded, but the frame's checksum differs: another base, or damaged
  Truncated,         // the patch ended before its frame did
  TrailingData,      // bytes after the end of the frame
  TooLong,           // the result would be longer than the limit
  SinkRefused,       // the sink refused a piece of the result
  OutOfMemory,       // libzstd could not allocate its context or buffers
};

struct Error {
  Failure failure = Failure::Corrupt;
  std::string detail;  // libzstd's own words, where it gave some
};

// Receives the result in order, piece by piece; returns false to stop the decoding.
using Sink = std::function<bool(std::span<const char>)>;

class Decoder {
 public:
  // A decoder that rebuilds a file of at most `limit` bytes from `base`. The base is referred to,
  // not copied: it must stay valid and unchanged until the decoder is finished or destroyed.
  //
  // Memory: the base is read where it lies; libzstd's own buffer holds at most the window that
  // the frame names, which is refused when larger than the smallest power of two that covers
  // base + limit (a match can reach back over the whole base and everything written since, and
  // never further), and of which only what the output has reached is ever touched. A frame cannot
  // make it allocate more than that.
  static Expected<Decoder, Error> start(std::span<const char> base, std::uint64_t limit, Sink sink);

  Decoder(Decoder&&) noexcept;
  Decoder& operator=(Decoder&&) noexcept;
  ~Decoder();

  // Decodes the next piece of the patch, handing what it yields to the sink. After an error
  // the decoder is spent: every later call returns that error again.
  Expected<void, Error> feed(std::span<const char> piece);
  // The end of the patch: the length of the rebuilt file, or Truncated when the frame is not
  // complete.
  Expected<std::uint64_t, Error> finish();

  // Bytes handed to the sink so far.
  std::uint64_t written() const;

 private:
  struct State;
  explicit Decoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The window log (a power of two) that a patch from `base_size` bytes to at most `limit` bytes
// can need: the smallest one covering both, within what libzstd accepts.
int window_log_for(std::uint64_t base_size, std::uint64_t limit);

}  // namespace keelpost::patch
