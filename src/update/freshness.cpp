/*
 * Brings the freshness rules together with the network, the disk and the clock. check() downloads
 * the statement and its signature, reads the time of the signature kept from an earlier run, and
 * hands all of it to believe(); a refusal becomes a Stop. A believed signature is kept before any
 * package hash is compared, so a run that then stops as held back has still raised the floor for
 * the next one. The hash it returns is what a downloaded package must match.
 */
#include "update/freshness.hpp"

#include <chrono>
#include <utility>

#include "layout.hpp"
#include "limits.hpp"
#include "output.hpp"
#include "stop.hpp"
#include "update/freshness_rules.hpp"
#include "update/installation.hpp"
#include "update/signature.hpp"
#include "update/update.hpp"
#include "url/url.hpp"

namespace keelpost::freshness {
namespace {

std::uint64_t seconds_now() {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // A clock set before 1970 counts as 0: cast to unsigned, a negative count would become a huge
  // time and make statements look long expired.
  return now.count() < 0 ? 0 : static_cast<std::uint64_t>(now.count());
}

// Why the statement or its signature could not be had, after "the freshness statement from
// '<url>' ".
std::string unfetched_text(const NoSignature& why, std::string_view url, bool signature) {
  // Settled first, because the size named below is the statement's limit and not the signature's.
  if (signature) return "has no signature: " + no_signature_text(why, url);
  if (std::holds_alternative<no_signature::TooLarge>(why)) {
    return "cannot be had: " + message::quoted(url) + " is larger than " +
           std::to_string(limits::kStatementLimit / 1024) + " KiB, which no statement is";
  }
  return "cannot be had: " + no_signature_text(why, url);
}

// The statement kept in `last`: its signature's text, and its time when a key of the statement
// made it (nothing otherwise: no floor).
struct Kept {
  std::string signature;
  std::optional<std::uint64_t> time;
};

Kept kept_statement(const std::optional<files::Directory>& last) {
  if (!last) return {};
  auto kept = last->read_whole(layout::kFreshnessSignature.name, limits::kSignatureLimit);
  if (!kept) return {};
  // Taken before the text is moved out in the return below.
  const auto time = sign::installed_time(freshness_keys(), *kept);
  return {std::move(*kept), time};
}

// The statement's signature, written new under its waiting name and renamed onto the kept one.
bool keep(const files::Directory& last, const std::string& signature) {
  last.remove(layout::kFreshnessSignature.staging);  // what a run that was stopped left
  auto file = last.create_new(layout::kFreshnessSignature.staging);
  if (!file) return false;
  // Flushed before the rename, so that the kept name does not pass to bytes still unwritten. Until
  // the rename succeeds, the signature kept earlier stays in place.
  if (file->write_all(signature) && file->sync() &&
      file->rename_to(last, layout::kFreshnessSignature.name)) {
    return true;
  }
  file->close();
  last.remove(layout::kFreshnessSignature.staging);
  return false;
}

}  // namespace

std::optional<Current> check(const std::string& package_url, bool offered) {
  if (freshness_keys().empty()) return std::nullopt;
  const std::string url =
      std::string(update_origin()) + "/" + std::string(layout::kFreshnessStatement);
  const std::string signature_url = url + std::string(layout::kSignatureSuffix);
  const std::string subject = "the freshness statement from " + message::quoted(url) + " ";

  const auto text = fetch_small(url, limits::kStatementLimit);
  if (!text) throw Stop(subject + unfetched_text(text.error(), url, false));
  const auto signature = fetch_signature(signature_url);
  if (!signature) throw Stop(subject + unfetched_text(signature.error(), signature_url, true));

  // Held for the floor, the keeping and the package hash alike. When it is missing there is no
  // floor and nothing is kept, and a run that was offered nothing stops below for want of an
  // installed hash.
  const std::optional<files::Directory> last = installation::open_last();
  const Kept kept = kept_statement(last);
  auto statement =
      believe({*text, *signature, freshness_keys(), trusted_keys(), kept.time, seconds_now()});
  if (!statement) throw Stop(subject + fault_text(statement.error()));
  // The kept statement is the last one believed: replaced unless this is the same one again.
  if (last && *signature != kept.signature && !keep(*last, *signature)) {
    throw Stop("cannot keep the freshness statement from " + message::quoted(url) + " as " +
               std::string(layout::kInstalledFreshness));
  }

  // Entries name a path without a host, so only the URL's path is looked up; a URL that does not
  // parse is looked up as it stands.
  const std::optional<url::Url> parsed = url::parse(package_url);
  const std::string path = parsed ? parsed->pathname() : package_url;
  const std::optional<sign::Digest> named = statement->hash_for(path);
  if (!named) throw Stop(unnamed_text(url, path, statement->signed_at));
  // With a package on offer, the installed one may well differ from the statement. With none, only
  // equal hashes show that nothing is being held back, so an unreadable package stops the run too.
  if (!offered) {
    const std::optional<sign::Digest> installed =
        last ? installation::package_hash(*last) : std::nullopt;
    if (!installed) {
      throw Stop("cannot read " + std::string(layout::kInstalledPackage) +
                 " to compare it with the freshness statement from " + message::quoted(url));
    }
    if (*installed != *named) throw Stop(held_back_text(package_url, *statement));
  }
  return Current{*named, statement->signed_at};
}

std::string not_current_line(const std::string& url, const Current& current) {
  return "the package from " + message::quoted(url) + " " + not_current_text(current.signed_at);
}

}  // namespace keelpost::freshness
