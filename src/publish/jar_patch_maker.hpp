// The publisher's side of a jar patch (patch/jar.hpp): what the rebuild needs to turn an earlier
// release into the new one through their expanded forms, checked by rebuilding it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/expected.hpp"
#include "zip/zip.hpp"

namespace keelpost::publish {

struct JarPatch {
  std::string bytes;
  // How the new release's entries come.
  std::uint64_t copied = 0, deflated = 0, stored = 0, carried = 0;
};

struct Refusal {
  // True when no jar patch can be made between these files (one is no zip that is read, say):
  // the release then has only its whole-file patch. False for a fault of the maker.
  bool not_jars = false;
  std::string why;
};

// The jar patch from `earlier` to `release`, its frame compressed at zstd's `level`, its entries
// checked on `workers` threads; rebuilt from `earlier` and compared with `release` before it is
// returned.
Expected<JarPatch, Refusal> make_jar_patch(std::span<const char> earlier,
                                           std::span<const char> release,
                                           const zip::Limits& limits, int level, unsigned workers);

}  // namespace keelpost::publish
