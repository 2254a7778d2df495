#include "update.hpp"

#include <array>
#include <optional>
#include <string>

#include "http/client.hpp"
#include "http/http_date.hpp"
#include "os/files.hpp"
#include "output.hpp"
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
// A URL built from version.txt is quoted in a diagnostic up to this many bytes.
constexpr std::size_t kQuotedUrl = 300;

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

// Each transfer gets a client of its own, released as soon as the transfer returns.
TransferOutcome fetch(std::string_view url, const Destination& destination) {
  http::Client client;
  return download_file(client, url, destination);
}

// A body that came with an error status is kept aside, never under the name it was meant for.
void keep_error_answer(files::File& file) {
  print("error during download\n");
  file.rename_to(std::string(kErrorKeep));
}

// One resource of the update server for the migration; a failed transfer ends the run.
void fetch_for_migration(std::string_view resource, std::string_view target) {
  const std::string staging = staging_for(target);
  TransferOutcome outcome = fetch(std::string(update_origin()) + std::string(resource),
                                  Destination::staged(std::string(target), staging));
  if (!outcome.completed()) {
    files::remove_file(staging);
    throw Stop(outcome.failure().diagnostic());
  }
  if (outcome.status() != 200) {
    keep_error_answer(outcome.file());
    return;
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
    throw Stop("update check failed: no response for '" + quote::shortened(url, kQuotedUrl) +
               "': " + http::describe(response.error()));
  }
  return response->status();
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
  TransferOutcome outcome = fetch(url, Destination::in_place(std::string(kPackageTarget)));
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
