// The freshness statement in a run: fetched after the update check, believed or refused by its
// rules (freshness_rules.hpp), kept beside the installed package's signature, and held against
// what the update check answered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sign/minisign.hpp"

namespace keelpost::freshness {

// What the statement names as the current release of the package.
struct Current {
  sign::Digest hash{};
  std::uint64_t signed_at = 0;
};

// In a build with freshness keys, after the update check of `package_url` (whatever it
// answered; `offered`: whether it offered a package to download): fetches the statement and its
// signature, stops the run when either cannot be had or is not believed, keeps it when it is
// newer than the one kept, and then, when nothing was offered, stops the run when the installed
// package is not the release it names. Returns what a package that is downloaded must be.
// Nothing in a build without freshness keys, which asks for no statement.
std::optional<Current> check(const std::string& package_url, bool offered);

// The refusal of a package from `url` whose hash is not the statement's.
std::string not_current_line(const std::string& url, const Current& current);

}  // namespace keelpost::freshness
