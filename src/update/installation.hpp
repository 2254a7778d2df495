// The installed package in `last`, its signature, and how a new package is put in place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "os/files.hpp"
#include "sign/minisign.hpp"

namespace keelpost::installation {

// The directory of the installed package, held for the steps that read or write in it, and
// never reached through a link: whoever may write the updater directory could point one
// anywhere, and a package that is renamed into place cannot live on another volume anyway.
// Nothing when it is missing, or no directory.
std::optional<files::Directory> open_last();

// Clears what a run that was killed between its renames left in `last`, and in a build with
// trusted keys puts a signature left waiting beside the package it signs (or drops it), so that
// the signature in place is always the installed package's own; the previous package kept before
// the rename gets its name, or goes when the rename did not happen.
void settle(const files::Directory& last);

// The time of the installed package's signature, below which no release is taken; nothing when
// no trusted key made it, or there is none.
std::optional<std::uint64_t> signature_floor(const std::optional<files::Directory>& last);

// BLAKE2b-512 of the installed package; nothing when it cannot be read.
std::optional<sign::Digest> package_hash(const files::Directory& last);

// Moves the downloaded package (the file the run wrote as quorlan.jar.new, still open) onto
// last/quorlan.jar, and in a build with trusted keys puts `signature` beside it; the package and
// signature it replaces become last/quorlan.jar.previous and its signature. Says so when the
// package cannot be moved; stops the run when its signature cannot be kept. `url` is where the
// package came from, for the stop lines.
void install(files::File& package, const std::optional<std::string>& signature,
             const std::string& url);

// An answer that came with an error status is kept as download_error.txt, for an administrator
// to read, never under the name it was meant for: says so, and renames the file that holds it.
void keep_error_answer(files::File& file);

}  // namespace keelpost::installation
