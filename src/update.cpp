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
// The signature that verified the installed package, kept beside it.
constexpr std::string_view kPackageSignature = "last/quorlan.jar.minisig";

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

// One resource of the update server for the migration; a failed transfer ends the run.
void fetch_for_migration(std::string_view resource, std::string_view target) {
  const std::string staging = staging_for(target);
  const std::string url = std::string(update_origin()) + std::string(resource);
  Fetched fetched = fetch(url, Destination::staged(std::string(target), staging));
  TransferOutcome& outcome = fetched.outcome;
  if (!outcome.completed()) {
    files::remove_file(staging);
    throw Stop(outcome.failure().diagnostic());
  }
  if (outcome.status() != 200) {
    keep_error_answer(outcome.file());
    return;
  }
  if (fetched.hash) {
    auto verdict = check_signature(target, url, *fetched.hash, std::nullopt);
    if (!verdict) refuse(outcome.file(), staging, verdict.error());
  }
  if (!outcome.file().rename_to(std::string(target))) {
    outcome.file().close();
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

// Writes the package's signature under a temporary name beside its place, flushed, and renames
// it onto last/quorlan.jar.minisig.
bool keep_signature(const std::string& text) {
  const std::string staging = std::string(kPackageSignature) + ".new";
  files::remove_file(staging);  // what a killed run left there
  auto file = files::File::create_new(staging);
  if (!file) return false;
  if (file->write_all(text) && file->sync() && file->rename_to(std::string(kPackageSignature))) {
    return true;
  }
  file->close();
  files::remove_file(staging);
  return false;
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
  const auto content = files::read_whole(std::string(kVersionFile));
  if (!content) throw Stop("cannot read version.txt");
  if (!utf8::valid(*content)) throw Stop("version.txt does not hold valid UTF-8 text");
  const std::string url = package_url(content->empty() ? "latest" : *content);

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
  if (!outcome.completed()) {
    const TransferFailure& failure = outcome.failure();
    if (failure.ends_run) throw Stop(failure.diagnostic());
    print("download failed: " + failure.text);
    return;
  }
  if (outcome.status() != 200) {
    keep_error_answer(outcome.file());
    return;
  }
  if (fetched.hash) {
    // The installed package's signature, if a trusted key made it, is the floor: no older
    // release is taken. The installed package itself is not read again.
    std::optional<std::uint64_t> floor;
    if (auto installed = files::read_whole(std::string(kPackageSignature))) {
      floor = sign::installed_time(trusted_keys(), *installed);
    }
    auto verdict = check_signature("the package", url, *fetched.hash, floor);
    if (!verdict) refuse(outcome.file(), std::string(kPackageTarget), verdict.error());
    // The signature goes in place first: a run killed between the two renames leaves the old
    // package with the new floor, and the next run fetches the same release again.
    if (!keep_signature(*verdict)) {
      refuse(outcome.file(), std::string(kPackageTarget),
             "cannot keep the signature of the package from '" +
                 quote::shortened(url, quote::kMaxQuotedBytes) + "' as " +
                 std::string(kPackageSignature));
    }
  }
  if (!outcome.file().rename_to(std::string(kLocalPackage))) {
    // The update did not take effect; say so rather than end as if it had.
    print("could not move quorlan.jar.new to last/quorlan.jar\n");
  }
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
