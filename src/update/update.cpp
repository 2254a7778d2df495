#include "update/update.hpp"

#include <array>
#include <optional>
#include <string>

#include "http/client.hpp"
#include "http/http_date.hpp"
#include "layout.hpp"
#include "limits.hpp"
#include "os/files.hpp"
#include "output.hpp"
#include "sign/check.hpp"
#include "sign/hashing_thread.hpp"
#include "stop.hpp"
#include "text/utf8.hpp"
#include "transfer/transfer.hpp"
#include "update/freshness.hpp"
#include "update/installation.hpp"
#include "update/package_download.hpp"
#include "update/signature.hpp"

namespace keelpost {
namespace {

// The files that the migration fetches.
constexpr std::array<layout::PlacedFile, 2> kMigrationTargets = {layout::kVersion,
                                                                 layout::kSyncScript};

bool present(std::string_view name) {
  return files::metadata(std::string(name)).has_value();
}

// A fetched file appears under its real name only whole: the transfer writes it under its staging
// name beside it and flushes it, and the file it wrote is renamed in one step. A kill at any
// moment leaves the real name absent, as it was, or whole. What a killed run left under a staging
// name is of no use to anyone: the next run clears it. (The package's own is deleted by the run
// that downloads it again.)
void remove_stale_staging() {
  for (const layout::PlacedFile& target : kMigrationTargets) {
    files::remove_file(std::string(target.staging));
  }
  files::remove_file(std::string(layout::kPatchDownload));
}

// What a run killed between its renames left in `last` is settled by the next run that holds
// the directory, whatever it was started for, before anything can stop it.
void settle_installation() {
  if (const auto last = installation::open_last()) installation::settle(*last);
}

// A body that arrived and, in a build with trusted keys, the hash of its file.
struct Received {
  TransferOutcome outcome;
  std::optional<sign::Digest> hash;
};

// Each transfer gets a client of its own, released as soon as the transfer returns.
Received receive(std::string_view url, const Destination& destination) {
  http::Client client(kClientLimits);
  if (trusted_keys().empty()) return {download_file(client, url, destination), std::nullopt};
  auto answer = request_answer(client, url);
  if (!answer) return {Unexpected(std::move(answer).error()), std::nullopt};
  sign::HashingThread hasher(limits::kBlockSize);
  auto hashed = receive_hashed(std::move(*answer), url, destination, hasher);
  if (!hashed) return {Unexpected(std::move(hashed).error()), std::nullopt};
  return {std::move(hashed->done), hashed->hash};
}

// A refused file is never used: it is closed and removed, and the run stops.
[[noreturn]] void refuse(files::File& file, const std::string& written, const std::string& line) {
  file.close();
  files::remove_file(written);
  throw Stop(line);
}

// version.txt's text, or the stop that says why it cannot be had.
std::string read_version_text() {
  auto content = files::read_whole(std::string(layout::kVersion.name), limits::kVersionLimit);
  if (!content) {
    switch (content.error().kind) {
      case files::ReadFailure::Kind::Unreadable:
        throw Stop("cannot read version.txt");
      case files::ReadFailure::Kind::Link:
        throw Stop("cannot read version.txt: it is a symbolic link, which is never followed");
      case files::ReadFailure::Kind::NotRegular:
        throw Stop("cannot read version.txt: it is not a regular file");
      case files::ReadFailure::Kind::TooLarge:
        throw Stop("cannot read version.txt: it holds more than " +
                   std::to_string(limits::kVersionLimit) +
                   " bytes, more than any URL keelpost sends");
    }
  }
  if (!utf8::valid(*content)) throw Stop("version.txt does not hold valid UTF-8 text");
  return std::move(*content);
}

// One resource of the update server for the migration; a failed transfer ends the run.
void fetch_for_migration(const layout::PlacedFile& file) {
  const std::string target(file.name);
  const std::string staging(file.staging);
  const std::string url = std::string(update_origin()) + "/" + target;
  Received received = receive(url, Destination::staged(target, staging));
  TransferOutcome& outcome = received.outcome;
  if (!outcome) {
    files::remove_file(staging);
    throw Stop(outcome.error().diagnostic());
  }
  if (outcome->status != 200) {
    installation::keep_error_answer(outcome->file);
    return;
  }
  if (received.hash) {
    auto verdict = check_signature(target, url, *received.hash, std::nullopt);
    if (!verdict) refuse(outcome->file, staging, verdict.error());
  }
  if (!outcome->file.rename_to(target)) {
    outcome->file.close();
    files::remove_file(staging);
    throw Stop("cannot put the fetched " + target + " in place of the present one");
  }
}

// What the HEAD request learnt: its status, and the length it declares for the package and
// what identifies the file.
struct CheckAnswer {
  std::uint16_t status;
  std::optional<std::uint64_t> length;
  std::optional<std::string> validator;
};

// The HEAD request asking whether the server holds a package newer than the local copy.
CheckAnswer ask_for_newer_package(const std::string& url) {
  const auto local = files::metadata(std::string(layout::kInstalledPackage));
  if (!local) throw Stop("cannot read the metadata of " + std::string(layout::kInstalledPackage));
  http::Client client(kClientLimits);
  const auto response = client.send(http::Method::Head, url,
                                    {{"If-Modified-Since", http::date::format(local->last_write)}});
  if (!response) {
    throw Stop("update check failed: no response for " + message::quoted(url) + ": " +
               http::describe(response.error()));
  }
  return {response->status(), response->content_length(),
          package_download::file_validator(*response)};
}

// Whether the package is to be fetched: when there is no local copy, or the server answers the
// HEAD request with 200. Says why not when it is not.
std::optional<package_download::Offer> newer_package_offered(const std::string& url) {
  if (!present(layout::kInstalledPackage)) return package_download::Offer{url, std::nullopt, false};
  const CheckAnswer answer = ask_for_newer_package(url);
  const std::uint16_t status = answer.status;
  if (status == 200) {
    return package_download::Offer{
        .url = url, .length = answer.length, .installed = true, .validator = answer.validator};
  }
  if (status == 304) {
    print("all up to date\n");
  } else {
    // A server error is not an answer about freshness.
    print("update check failed: server answered " + std::to_string(status) + "\n");
  }
  return std::nullopt;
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
  settle_installation();
  remove_stale_staging();
  print("running update...\n");
  const std::string version = read_version_text();
  const std::string url = package_url(version.empty() ? "latest" : version);
  auto offer = newer_package_offered(url);
  const auto current = freshness::check(url, offer.has_value());
  if (!offer) return;
  offer->current = current;
  print("new appserver version detected\n");
  if (auto package = package_download::fetch(*offer)) {
    installation::install(package->file, package->signature, url);
  }
}

void upgrade_env() {
  settle_installation();
  remove_stale_staging();
  for (std::string_view name : layout::kObsoleteFiles) {
    if (!present(name)) continue;
    print("removing file " + std::string(name) + "\n");
    files::remove_file(std::string(name));
  }
  if (!present(layout::kVersion.name)) fetch_for_migration(layout::kVersion);
  fetch_for_migration(layout::kSyncScript);
}

}  // namespace keelpost
