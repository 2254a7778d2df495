// Every name keelpost uses in the updater directory, in one table: the installation's files, the
// names they are written under before they are put in place, the signatures kept beside them and
// the hold. The rest of the program takes its names from here; the names derived from others are
// checked to be so when the program is compiled.
#pragma once

#include <array>
#include <string_view>

namespace keelpost::layout {

// A file that keelpost puts in place whole: written and flushed under `staging`, beside its
// place, then renamed onto `name` in one step.
struct PlacedFile {
  std::string_view name;
  std::string_view staging;
};

// What a staging name adds to the file's name, and what a signature's name adds to its file's
// (on the update server and beside the installed package alike).
inline constexpr std::string_view kStagingSuffix = ".new";
inline constexpr std::string_view kSignatureSuffix = ".minisig";

// In the updater directory: the version the installation follows, and the synchronisation
// script, each fetched by the migration from the server's resource of the same name.
inline constexpr PlacedFile kVersion{"version.txt", "version.txt.new"};
inline constexpr PlacedFile kSyncScript{"sync.cmd", "sync.cmd.new"};

// The directory of the installed package, beside the updater's files.
inline constexpr std::string_view kLast = "last";
// In kLast: the installed package, and where a new one waits before its last rename.
inline constexpr PlacedFile kPackage{"quorlan.jar", "quorlan.jar.new"};
// In kLast: the signature that verified the installed package, and where the new one waits until
// the package it signs is in place.
inline constexpr PlacedFile kPackageSignature{"quorlan.jar.minisig", "quorlan.jar.minisig.new"};
// In kLast: the package that the last install replaced, and its signature, for the way back to
// it. Each is given its name with the staging suffix before the new package is renamed into place,
// and its own once the new package is there.
inline constexpr PlacedFile kPreviousPackage{"quorlan.jar.previous", "quorlan.jar.previous.new"};
inline constexpr PlacedFile kPreviousSignature{"quorlan.jar.minisig.previous",
                                               "quorlan.jar.minisig.previous.new"};
// The installed package as a path from the updater directory, and as the messages name it.
inline constexpr std::string_view kInstalledPackage = "last/quorlan.jar";
inline constexpr std::string_view kInstalledSignature = "last/quorlan.jar.minisig";

// In the updater directory: where a package download is written before it moves into kLast, and
// where an answer that came with an error status is kept for an administrator to read.
inline constexpr std::string_view kPackageDownload = "quorlan.jar.new";
inline constexpr std::string_view kErrorAnswer = "download_error.txt";

// In the updater directory, in a build with trusted keys: what identifies a package download
// that was cut (its URL, length and validator), kept beside it for the next run to ask only for
// the rest; and where a patch against the installed package is fetched before it is applied.
inline constexpr std::string_view kCutDownloadRecord = "quorlan.jar.new.resume";
inline constexpr std::string_view kPatchDownload = "quorlan.jar.patch";
// In the updater directory, in a build with trusted keys: what identifies a whole package that
// its signature refused (its URL, length, validator and hash), kept beside it for the next run
// to check again against the signature served then.
inline constexpr std::string_view kRefusedPackageRecord = "quorlan.jar.new.refused";
// Where the update server keeps the patches for a package: the package's URL and this, then
// "/<id>.zst", <id> naming the release a patch starts from.
inline constexpr std::string_view kPatchesSuffix = ".patches";

// On the update server, in a build with freshness keys: the signed statement of the current
// releases (signed beside it, with kSignatureSuffix). In kLast: the signature of the last
// statement this installation believed, whose time no later statement may be older than.
inline constexpr std::string_view kFreshnessStatement = "keelpost-freshness.txt";
inline constexpr PlacedFile kFreshnessSignature{"keelpost-freshness.txt.minisig",
                                                "keelpost-freshness.txt.minisig.new"};
inline constexpr std::string_view kInstalledFreshness = "last/keelpost-freshness.txt.minisig";

// The hold of the updater directory for one run.
inline constexpr std::string_view kLockFile = "keelpost.lock";

// Left behind by the former synchronisation toolset; the migration deletes them in this order.
inline constexpr std::array<std::string_view, 12> kObsoleteFiles = {"cygcrypto-0.9.8.dll",
                                                                    "cygcrypto-1.0.0.dll",
                                                                    "cyggcc_s-1.dll",
                                                                    "cygiconv-2.dll",
                                                                    "cygintl-8.dll",
                                                                    "cygminires.dll",
                                                                    "cygpopt-0.dll",
                                                                    "cygssp-0.dll",
                                                                    "cygwin1.dll",
                                                                    "cygz.dll",
                                                                    "id_rsa",
                                                                    "sync.cmd"};

// Whether `whole` is `first` followed by `second`.
constexpr bool joined(std::string_view whole, std::string_view first, std::string_view second) {
  return whole.size() == first.size() + second.size() && whole.starts_with(first) &&
         whole.ends_with(second);
}

// Whether a placed file's staging name is its name with the staging suffix.
constexpr bool staged_beside(PlacedFile file) {
  return joined(file.staging, file.name, kStagingSuffix);
}

static_assert(staged_beside(kVersion) && staged_beside(kSyncScript) && staged_beside(kPackage) &&
              staged_beside(kPackageSignature) && staged_beside(kPreviousPackage) &&
              staged_beside(kPreviousSignature));
static_assert(joined(kPreviousPackage.name, kPackage.name, ".previous") &&
              joined(kPreviousSignature.name, kPackageSignature.name, ".previous"));
static_assert(joined(kPackageSignature.name, kPackage.name, kSignatureSuffix));
static_assert(joined(kInstalledPackage, "last/", kPackage.name) &&
              joined(kInstalledPackage, kLast, "/quorlan.jar"));
static_assert(joined(kInstalledSignature, kInstalledPackage, kSignatureSuffix));
static_assert(joined(kPackageDownload, kPackage.name, kStagingSuffix));
static_assert(kObsoleteFiles.back() == kSyncScript.name);
static_assert(staged_beside(kFreshnessSignature) &&
              joined(kFreshnessSignature.name, kFreshnessStatement, kSignatureSuffix) &&
              joined(kInstalledFreshness, "last/", kFreshnessSignature.name));
static_assert(joined(kCutDownloadRecord, kPackageDownload, ".resume"));
static_assert(joined(kPatchDownload, kPackage.name, ".patch"));
static_assert(joined(kRefusedPackageRecord, kPackageDownload, ".refused"));

}  // namespace keelpost::layout
