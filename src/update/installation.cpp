#include "update/installation.hpp"

#include <array>
#include <span>
#include <utility>
#include <vector>

#include "layout.hpp"
#include "limits.hpp"
#include "output.hpp"
#include "sign/check.hpp"
#include "stop.hpp"
#include "update/signature.hpp"

namespace keelpost::installation {
namespace {

using layout::kPackage;
using layout::kPackageSignature;
using layout::kPreviousPackage;
using layout::kPreviousSignature;

// BLAKE2b-512 of a file, read through `file`.
std::optional<sign::Digest> hash_of(files::File& file) {
  sign::Blake2b512 hash;
  const auto read = files::read_pieces(file, UINT64_MAX, limits::kBlockSize, [&hash](auto piece) {
    hash.update(piece);
    return true;
  });
  if (!read) return std::nullopt;
  return hash.finish();
}

// The package's signature, written and flushed under the name where it waits beside the
// installed package until the new package is in place; nothing when it cannot be.
std::optional<files::File> stage_signature(const files::Directory& last, const std::string& text) {
  last.remove(kPackageSignature.staging);  // what a run that failed to put it in place left
  auto file = last.create_new(kPackageSignature.staging);
  if (!file) return std::nullopt;
  if (file->write_all(text) && file->sync()) return std::move(*file);
  file->close();
  last.remove(kPackageSignature.staging);
  return std::nullopt;
}

// A signature left waiting beside the installed package goes beside the package if it is that
// package's, and is dropped otherwise.
void settle_waiting_signature(const files::Directory& last) {
  auto waiting = last.open_present(kPackageSignature.staging, files::File::Use::Compare);
  if (!waiting) return;
  const auto text = last.read_whole(kPackageSignature.staging, limits::kSignatureLimit);
  std::optional<sign::Digest> installed;
  if (text) installed = package_hash(last);
  if (installed && sign::signs(trusted_keys(), *text, *installed) &&
      waiting->rename_to(last, kPackageSignature.name)) {
    return;
  }
  waiting->close();
  last.remove(kPackageSignature.staging);
}

void drop_previous_staging(const files::Directory& last) {
  last.remove(kPreviousPackage.staging);
  last.remove(kPreviousSignature.staging);
}

// The installed package, and in a build with trusted keys its signature, kept under the staging
// names of the previous ones before the new package replaces them: whether the package was kept.
bool keep_previous(const files::Directory& last, bool with_signature) {
  drop_previous_staging(last);
  if (!last.keep_copy(kPackage.name, kPreviousPackage.staging)) return false;
  if (with_signature) (void)last.keep_copy(kPackageSignature.name, kPreviousSignature.staging);
  return true;
}

// Now that a new package is in place, what keep_previous kept takes the previous names. Where
// nothing was kept, the previous names go too: they would lead back past the package just
// replaced, and a previous package keeps no signature but its own.
void name_previous(const files::Directory& last) {
  auto kept = last.open_present(kPreviousPackage.staging, files::File::Use::Compare);
  if (!kept || !kept->rename_to(last, kPreviousPackage.name)) {
    if (kept) kept->close();
    drop_previous_staging(last);
    last.remove(kPreviousPackage.name);
    last.remove(kPreviousSignature.name);
    return;
  }
  auto signature = last.open_present(kPreviousSignature.staging, files::File::Use::Compare);
  if (!signature || !signature->rename_to(last, kPreviousSignature.name)) {
    if (signature) signature->close();
    last.remove(kPreviousSignature.staging);
    last.remove(kPreviousSignature.name);
  }
}

// What a run killed between its renames kept for the way back: it takes the previous names when
// the package in place is another (the new one arrived), and goes otherwise. While the install
// had not happened, a kept link is still a second name of the installed package, which
// open_present refuses; a kept copy is told by its bytes.
void settle_previous(const files::Directory& last) {
  auto kept = last.open_present(kPreviousPackage.staging, files::File::Use::Compare);
  if (!kept) return drop_previous_staging(last);
  const auto previous = hash_of(*kept);
  kept->close();
  const auto installed = package_hash(last);
  if (previous && installed && *previous != *installed) return name_previous(last);
  drop_previous_staging(last);
}

void say_not_moved() {
  print("could not move " + std::string(layout::kPackageDownload) + " to " +
        std::string(layout::kInstalledPackage) + "\n");
}

// Puts the package, first under its waiting name in `last`, where it is checked to be the file
// this run wrote, then under its own. Whatever stops it leaves the download as quorlan.jar.new.
bool move_package(files::File& package, const files::Directory& last) {
  if (!package.rename_to(last, kPackage.staging)) return false;
  if (package.rename_to(last, kPackage.name)) return true;
  if (!package.rename_to(std::string(layout::kPackageDownload))) {
    package.close();
    last.remove(kPackage.staging);
  }
  return false;
}

}  // namespace

std::optional<files::Directory> open_last() {
  auto last = files::Directory::open(std::string(layout::kLast));
  if (!last) return std::nullopt;
  return std::move(*last);
}

void settle(const files::Directory& last) {
  last.remove(kPackage.staging);
  if (trusted_keys().empty()) {
    last.remove(kPackageSignature.staging);
  } else {
    settle_waiting_signature(last);
  }
  settle_previous(last);
}

std::optional<std::uint64_t> signature_floor(const std::optional<files::Directory>& last) {
  if (!last) return std::nullopt;
  auto installed = last->read_whole(kPackageSignature.name, limits::kSignatureLimit);
  if (!installed) return std::nullopt;
  return sign::installed_time(trusted_keys(), *installed);
}

std::optional<sign::Digest> package_hash(const files::Directory& last) {
  auto package = last.open_present(kPackage.name, files::File::Use::Compare);
  if (!package) return std::nullopt;
  return hash_of(*package);
}

// The package goes into `last` under a waiting name: only there, where the accounts that may
// write the updater directory but not `last` cannot swap it, is it checked to be the file this
// run wrote; then it is renamed within `last`. Its signature follows it, so that a package that
// cannot be put in place (held open by the service, say) leaves the installed pair as it was.
// The pair it replaces stays as the previous one, for an administrator to go back to: kept
// under a second name before the rename, so that last/quorlan.jar is never missing.
void install(files::File& package, const std::optional<std::string>& signature,
             const std::string& url) {
  const std::optional<files::Directory> last = open_last();
  if (!last) return say_not_moved();
  std::optional<files::File> waiting_signature;
  if (signature) {
    waiting_signature = stage_signature(*last, *signature);
    if (!waiting_signature) {
      package.close();
      files::remove_file(std::string(layout::kPackageDownload));
      throw Stop("cannot keep the signature of the package from " + message::quoted(url) + " as " +
                 std::string(layout::kInstalledSignature));
    }
  }
  const bool kept = keep_previous(*last, signature.has_value());
  if (!move_package(package, *last)) {
    if (kept) drop_previous_staging(*last);
    if (waiting_signature) {
      waiting_signature->close();
      last->remove(kPackageSignature.staging);
    }
    return say_not_moved();
  }
  if (waiting_signature && !waiting_signature->rename_to(*last, kPackageSignature.name)) {
    throw Stop("the package from " + message::quoted(url) + " is in place as " +
               std::string(layout::kInstalledPackage) + ", but its signature " +
               "could not be put beside it as " + std::string(layout::kInstalledSignature) +
               "; the next run puts it there");
  }
  name_previous(*last);
}

void keep_error_answer(files::File& file) {
  print("error during download\n");
  (void)file.rename_to(std::string(layout::kErrorAnswer));  // a failure changes nothing else
}

}  // namespace keelpost::installation
