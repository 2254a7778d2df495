// The package; in a build with trusted keys by the cheapest way that works: the rest of a
// download that was cut, a signed patch against the installed package, or the whole of it.
// Whatever way it comes, the whole file is hashed and checked against the package's own
// signature before it is put in place, so no way needs trust of its own. A way that cannot be
// taken or goes wrong falls back to the whole download, saying why in one line on standard
// error; only the whole download's failures end the update, as in a build without keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "http/client.hpp"
#include "os/files.hpp"
#include "update/freshness.hpp"

namespace keelpost::package_download {

// What the update check learnt of the package.
struct Offer {
  std::string url;
  // Its length as the server declares it, when it does: what a patch may rebuild at most.
  std::optional<std::uint64_t> length;
  // Whether a package is installed, which a patch would start from.
  bool installed = false;
  // What the freshness statement names as the current release, which the package must be.
  std::optional<freshness::Current> current = std::nullopt;
  // What identifies the file the update check found (file_validator), when it says.
  std::optional<std::string> validator = std::nullopt;
};

// What identifies the file that a 200 answer is for, when it says so in a way that tells that
// file from another: a strong ETag (a weak one may stand for other bytes), else its Last-Modified
// date.
std::optional<std::string> file_validator(const http::Response& answer);

// The package in quorlan.jar.new, whole, still open, with the text of its signature, checked
// (none in a build without keys).
struct Checked {
  files::File file;
  std::optional<std::string> signature;
};

// Fetches the package and, in a build with trusted keys, checks its signature. A build without
// keys takes the whole package, as it always did. Nothing when there is nothing to install: what
// happened is printed (a failed download, an error answer kept as download_error.txt). A refused
// whole package stops the run.
std::optional<Checked> fetch(const Offer& offer);

}  // namespace keelpost::package_download
