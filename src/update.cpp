#include "update.hpp"

#include <array>
#include <optional>
#include <string>

#include "http/client.hpp"
#include "http/http_date.hpp"
#include "os/files.hpp"
#include "output.hpp"
#include "sign/check.hpp"
#include "sign/hashing_thread.hpp"
#include "signature.hpp"
#include "stop.hpp"
#include "text/quote.hpp"
#include "text/utf8.hpp"
#include "transfer.hpp"

namespace keelpost {
namespace {

constexpr std::string_view kVersionFile = "version.txt";
constexpr std::string_view kLocalPackage = "last/quorlan.jar";
constexpr std::string_view kPackageTarget = "quorlan.jar.new";
constexpr std::string_view kErrorKeep = "download_error.txt";
constexpr std::string_view kSyncScript = "sync.cmd";
// The directory of the installed package, and the names in it: the package, where the new one
// waits before its last rename, the signature that verified the installed package, and where
// a new signature waits until the package it signs is in place.
constexpr std::string_view kLast = "last";
constexpr std::string_view kPackageName = "quorlan.jar";
constexpr std::string_view kPackageWaiting = "quorlan.jar.new";
constexpr std::string_view kSignatureName = "quorlan.jar.minisig";
constexpr std::string_view kSignatureWaiting = "quorlan.jar.minisig.new";
// A version text makes a URL, which the client does not send beyond this length.
constexpr std::uint64_t kVersionLimit = http::kLongestUrl;

// Left behind by the former synchronisation toolset, deleted in this order.
constexpr std::array<std::string_view, 12> kObsoleteFiles = {"cygcrypto-0.9.8.dll",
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

// The files that the migration fetches.
constexpr std::array<std::string_view, 2> kMigrationTargets = {kVersionFile, kSyncScript};

bool present(std::string_view name) {
  return files::metadata(std::string(name)).has_value();
}

// A fetched file appears under its real name only whole: the transfer writes it under this name
// beside it and flushes it, and the file it wrote is renamed in one step. A kill at any moment
// leaves the real name absent, as it was, or whole. (The package's staging file is
// quorlan.jar.new.)
std::string staging_for(std::string_view target) {
  return std::string(target) + ".new";
}

// What a killed run left under a staging name is of no use to anyone: the next run clears it.
// The package's own is deleted by the run that downloads it again.
void remove_stale_staging() {
  for (std::string_view target : kMigrationTargets) files::remove_file(staging_for(target));
}

// A body and, in a build with trusted keys, its hash, taken as the bytes arrive. Each transfer
// gets a client of its own, released as soon as the transfer returns.
struct Fetched {
  TransferOutcome outcome;
  std::optional<sign::Digest> hash;
};

Fetched fetch(std::string_view url, const Destination& destination) {
  http::Client client;
  if (trusted_keys().empty()) return {download_file(client, url, destination), std::nullopt};
  sign::HashingThread hasher;
  TransferOutcome outcome = download_file(
      client, url, destination, [&hasher](std::span<const char> bytes) { hasher.add(bytes); });
  return {std::move(outcome), hasher.finish()};
}

// A refused file is never used: it is closed and removed, and the run stops.
[[noreturn]] void refuse(files::File& file, const std::string& written, const std::string& line) {
  file.close();
  files::remove_file(written);
  throw Stop(line);
}

// A body that came with an error status is kept aside, never under the name it was meant for.
void keep_error_answer(files::File& file) {
  print("error during download\n");
  file.rename_to(std::string(kErrorKeep));
}

// version.txt's text, or the stop that says why it cannot be had.
std::string read_version_text() {
  auto content = files::read_whole(std::string(kVersionFile), kVersionLimit);
  if (!content) {
    switch (content.error().kind) {
      case files::ReadFailure::Kind::Unreadable:
        throw Stop("cannot read version.txt");
      case files::ReadFailure::Kind::Link:
        throw Stop("cannot read version.txt: it is a symbolic link, which is never followed");
      case files::ReadFailure::Kind::NotRegular:
        throw Stop("cannot read version.txt: it is not a regular file");
      case files::ReadFailure::Kind::TooLarge:
        throw Stop("cannot read version.txt: it holds more than " + std::to_string(kVersionLimit) +
                   " bytes, more than any URL keelpost sends");
    }
  }
  if (!utf8::valid(*content)) throw Stop("version.txt does not hold valid UTF-8 text");
  return std::move(*content);
}

// The directory of the installed package, held for the steps that read or write in it, and
// never reached through a link: whoever may write the updater directory could point one
// anywhere, and a package that is renamed into place cannot live on another volume anyway.
std::optional<files::Directory> open_last() {
  auto last = files::Directory::open(std::string(kLast));
  if (!last) return std::nullopt;
  return std::move(*last);
}

// One resource of the update server for the migration; a failed transfer ends the run.
void fetch_for_migration(std::string_view resource, std::string_view target) {
  const std::string staging = staging_for(target);
  const std::string url = std::string(update_origin()) + std::string(resource);
  Fetched fetched = fetch(url, Destination::staged(std::string(target), staging));
  TransferOutcome& outcome = fetched.outcome;
  if (!outcome) {
    files::remove_file(staging);
    throw Stop(outcome.error().diagnostic());
  }
  if (outcome->status != 200) {
    keep_error_answer(outcome->file);
    return;
  }
  if (fetched.hash) {
    auto verdict = check_signature(target, url, *fetched.hash, std::nullopt);
    if (!verdict) refuse(outcome->file, staging, verdict.error());
  }
  if (!outcome->file.rename_to(std::string(target))) {
    outcome->file.close();
    files::remove_file(staging);
    throw Stop("cannot put the fetched " + std::string(target) + " in place of the present one");
  }
}

// The HEAD request asking whether the server holds a package newer than the local copy.
std::uint16_t ask_for_newer_package(const std::string& url) {
  const auto local = files::metadata(std::string(kLocalPackage));
  if (!local) throw Stop("cannot read the metadata of " + std::string(kLocalPackage));
  http::Client client;
  const auto response = client.send(http::Method::Head, url,
                                    {{"If-Modified-Since", http::date::format(local->last_write)}});
  if (!response) {
    throw Stop("update check failed: no response for '" +
               quote::shortened(url, quote::kMaxQuotedBytes) +
               "': " + http::describe(response.error()));
  }
  return response->status();
}

// The package's signature, written and flushed under the name where it waits beside the
// installed package until the new package is in place; nothing when it cannot be.
std::optional<files::File> stage_signature(const files::Directory& last, const std::string& text) {
  last.remove(kSignatureWaiting);  // what a run that failed to put it in place left
  auto file = last.create_new(kSignatureWaiting);
  if (!file) return std::nullopt;
  if (file->write_all(text) && file->sync()) return std::move(*file);
  file->close();
  last.remove(kSignatureWaiting);
  return std::nullopt;
}

// BLAKE2b-512 of a file, read through `file`.
std::optional<sign::Digest> hash_of(files::File& file) {
  sign::Blake2b512 hash;
  std::array<char, 256 * 1024> buffer;
  for (std::uint64_t offset = 0;;) {
    const auto got = file.read_at(offset, buffer);
    if (!got) return std::nullopt;
    if (*got == 0) return hash.finish();
    hash.update(std::span<const char>(buffer.data(), *got));
    offset += *got;
  }
}

// A signature left waiting beside the installed package (the run that put the package in place
// ended before its signature) goes beside the package if it is that package's, and is dropped
// otherwise, so that the signature in place is always the installed package's own, and the
// floor below which no release is taken never drops below it.
void settle_waiting_signature(const files::Directory& last) {
  auto waiting = last.open_present(kSignatureWaiting, files::File::Use::Compare);
  if (!waiting) return;
  const auto text = last.read_whole(kSignatureWaiting, kSignatureLimit);
  auto package = last.open_present(kPackageName, files::File::Use::Compare);
  std::optional<sign::Digest> installed;
  if (text && package) installed = hash_of(*package);
  if (installed && sign::signs(trusted_keys(), *text, *installed) &&
      waiting->rename_to(last, kSignatureName)) {
    return;
  }
  waiting->close();
  last.remove(kSignatureWaiting);
}

// The time of the installed package's signature, below which no release is taken; nothing when
// no trusted key made it (or there is none).
std::optional<std::uint64_t> installed_floor(const std::optional<files::Directory>& last) {
  if (!last) return std::nullopt;
  auto installed = last->read_whole(kSignatureName, kSignatureLimit);
  if (!installed) return std::nullopt;
  return sign::installed_time(trusted_keys(), *installed);
}

// Moves the downloaded package onto last/quorlan.jar, and in a build with trusted keys puts its
// signature beside it. The package first goes into `last` under a waiting name: only there,
// where the accounts that may write the updater directory but not `last` cannot swap it, is it
// checked to be the file this run wrote; then it is renamed within `last`. Its signature follows
// it, so that a package that cannot be put in place (held open by the service, say) leaves the
// installed pair as it was. Whatever stops the update leaves the download as quorlan.jar.new.
void install_package(files::File& package, const std::optional<std::string>& signature,
                     const std::string& url) {
  const auto not_moved = [] { print("could not move quorlan.jar.new to last/quorlan.jar\n"); };
  const std::optional<files::Directory> last = open_last();
  if (!last) return not_moved();
  std::optional<files::File> waiting_signature;
  if (signature) {
    waiting_signature = stage_signature(*last, *signature);
    if (!waiting_signature) {
      refuse(package, std::string(kPackageTarget),
             "cannot keep the signature of the package from '" +
                 quote::shortened(url, quote::kMaxQuotedBytes) + "' as last/quorlan.jar.minisig");
    }
  }
  const auto drop_signature = [&] {
    if (!waiting_signature) return;
    waiting_signature->close();
    last->remove(kSignatureWaiting);
  };
  if (!package.rename_to(*last, kPackageWaiting)) {
    drop_signature();
    return not_moved();
  }
  if (!package.rename_to(*last, kPackageName)) {
    drop_signature();
    if (!package.rename_to(std::string(kPackageTarget))) {
      package.close();
      last->remove(kPackageWaiting);
    }
    return not_moved();
  }
  if (waiting_signature && !waiting_signature->rename_to(*last, kSignatureName)) {
    throw Stop("the package from '" + quote::shortened(url, quote::kMaxQuotedBytes) +
               "' is in place as last/quorlan.jar, but its signature could not be put beside it "
               "as last/quorlan.jar.minisig; the next run puts it there");
  }
}

}  // namespace

std::string_view update_origin() {
  return KEELPOST_UPDATE_ORIGIN;
}

std::string package_url(std::string_view version_text) {
  if (version_text == "latest") return std::string(update_origin()) + "/quorlan-latest.jar";
  return std::string(update_origin()) + "/quorlan-" + std::string(version_text) + "-latest.jar";
}

void update_appserver() {
  remove_stale_staging();
  print("running update...\n");
  const std::string version = read_version_text();
  const std::string url = package_url(version.empty() ? "latest" : version);
  if (const std::optional<files::Directory> last = open_last()) {
    last->remove(kPackageWaiting);  // what a run killed between its two renames left
    if (trusted_keys().empty()) {
      last->remove(kSignatureWaiting);
    } else {
      settle_waiting_signature(*last);
    }
  }

  if (present(kLocalPackage)) {
    const std::uint16_t status = ask_for_newer_package(url);
    if (status == 304) {
      print("all up to date\n");
      return;
    }
    if (status != 200) {
      // A server error is not an answer about freshness.
      print("update check failed: server answered " + std::to_string(status) + "\n");
      return;
    }
  }

  print("new appserver version detected\n");
  files::remove_file(std::string(kPackageTarget));
  Fetched fetched = fetch(url, Destination::in_place(std::string(kPackageTarget)));
  TransferOutcome& outcome = fetched.outcome;
  if (!outcome) {
    const TransferFailure& failure = outcome.error();
    if (failure.ends_run) throw Stop(failure.diagnostic());
    print("download failed: " + failure.text);
    return;
  }
  if (outcome->status != 200) {
    keep_error_answer(outcome->file);
    return;
  }
  std::optional<std::string> signature;
  if (fetched.hash) {
    // The installed package's signature, if a trusted key made it, is the floor: no older
    // release is taken.
    auto verdict = check_signature("the package", url, *fetched.hash, installed_floor(open_last()));
    if (!verdict) refuse(outcome->file, std::string(kPackageTarget), verdict.error());
    signature = std::move(*verdict);
  }
  install_package(outcome->file, signature, url);
}

void upgrade_env() {
  remove_stale_staging();
  for (std::string_view name : kObsoleteFiles) {
    if (!present(name)) continue;
    print("removing file " + std::string(name) + "\n");
    files::remove_file(std::string(name));
  }
  if (!present(kVersionFile)) fetch_for_migration("/version.txt", kVersionFile);
  fetch_for_migration("/sync.cmd", kSyncScript);
}

}  // namespace keelpost
