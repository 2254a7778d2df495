#include "publish/jar_patch_maker.hpp"

#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <optional>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "patch/jar.hpp"
#include "patch/patch.hpp"

namespace keelpost::publish {
namespace {

using patch::jar::Computed;
using patch::jar::Kind;

Unexpected<Refusal> refuse(bool not_jars, std::string why) {
  return Unexpected(Refusal{not_jars, std::move(why)});
}

// How one entry of the release comes, and what it brings into the frame.
struct Choice {
  Kind kind = Kind::Carried;
  std::uint32_t base = 0;
  std::uint8_t level = 6;
  Computed computed;
  std::string content;  // Stored, Deflated: the expanded content
};

// The levels tried when an entry does not come back at zlib's default: its most used first.
constexpr int kLevels[] = {6, 9, 1, 5, 4, 3, 2, 7, 8};

bool same_data(const zip::Archive& a, const zip::Entry& x, const zip::Archive& b,
               const zip::Entry& y) {
  if (x.data_length != y.data_length || x.crc != y.crc || x.size != y.size) return false;
  const auto p = a.data(x);
  const auto q = b.data(y);
  return std::memcmp(p.data(), q.data(), p.size()) == 0;
}

class Chooser {
 public:
  Chooser(const zip::Archive& earlier, const zip::Archive& release)
      : earlier_(earlier), release_(release) {
    for (std::uint32_t i = 0; i < earlier.entries.size(); ++i) {
      const zip::Entry& e = earlier.entries[i];
      by_name_.emplace(e.name, i);
      by_data_.emplace(std::tuple{e.crc, e.data_length, e.size}, i);
    }
  }

  Choice choose(const zip::Entry& entry) const {
    Choice choice;
    if (const auto copy = copy_of(entry)) {
      choice.kind = Kind::Copy;
      choice.base = *copy;
      choice.computed = patch::jar::computed_copy(earlier_.entries[*copy]);
      return choice;
    }
    const std::span<const char> data = release_.data(entry);
    choice.computed = {0, entry.data_length, 0};
    if (!zip::expandable(entry) || !zip::expand(release_, entry, choice.content)) {
      choice.content.clear();
      return choice;
    }
    const Computed expanded{zip::crc32(choice.content), entry.data_length, entry.size};
    if (entry.method == 0) {
      choice.kind = Kind::Stored;
      choice.computed = expanded;
      return choice;
    }
    for (const int level : kLevels) {
      const std::string again = zip::deflate(choice.content, level);
      if (again.size() == data.size() && std::memcmp(again.data(), data.data(), data.size()) == 0) {
        choice.kind = Kind::Deflated;
        choice.level = static_cast<std::uint8_t>(level);
        choice.computed = expanded;
        return choice;
      }
    }
    // No recipe gives its bytes back: carried as they are.
    choice.content.clear();
    return choice;
  }

  // The installed entry of the same name, whose expanded content the frame may refer to.
  std::optional<std::uint32_t> namesake(const zip::Entry& entry) const {
    const auto found = by_name_.find(entry.name);
    if (found == by_name_.end() || !zip::expandable(earlier_.entries[found->second])) {
      return std::nullopt;
    }
    return found->second;
  }

 private:
  std::optional<std::uint32_t> copy_of(const zip::Entry& entry) const {
    if (const auto named = by_name_.find(entry.name); named != by_name_.end() &&
        same_data(earlier_, earlier_.entries[named->second], release_, entry)) {
      return named->second;
    }
    const auto [first, last] = by_data_.equal_range(std::tuple{entry.crc, entry.data_length, entry.size});
    for (auto it = first; it != last; ++it) {
      if (same_data(earlier_, earlier_.entries[it->second], release_, entry)) return it->second;
    }
    return std::nullopt;
  }

  const zip::Archive& earlier_;
  const zip::Archive& release_;
  std::unordered_map<std::string_view, std::uint32_t> by_name_;
  std::multimap<std::tuple<std::uint32_t, std::uint64_t, std::uint64_t>, std::uint32_t> by_data_;
};

std::vector<Choice> choose_all(const Chooser& chooser, const zip::Archive& release,
                               unsigned workers) {
  std::vector<Choice> choices(release.entries.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next++; i < choices.size(); i = next++) {
      choices[i] = chooser.choose(release.entries[i]);
    }
  };
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < workers; ++i) threads.emplace_back(work);
  work();
  for (std::thread& thread : threads) thread.join();
  return choices;
}

Expected<std::string, std::string> compress(const std::string& base, const std::string& stream,
                                            std::uint64_t limit, int level) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  if (context == nullptr) return Unexpected(std::string("libzstd has no memory for a context"));
  std::string frame(ZSTD_compressBound(stream.size()), '\0');
  // The window the decoder allows for these sizes, so that any match into the base is in reach.
  const int window = patch::window_log_for(base.size(), limit);
  const std::size_t set[] = {
      ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level),
      ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog,
                             std::min(window, patch::window_log_for(base.size(), stream.size()))),
      ZSTD_CCtx_setParameter(context, ZSTD_c_enableLongDistanceMatching, 1),
      ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1),
      ZSTD_CCtx_refPrefix(context, base.data(), base.size()),
  };
  for (const std::size_t result : set) {
    if (ZSTD_isError(result)) {
      ZSTD_freeCCtx(context);
      return Unexpected(std::string("libzstd: ") + ZSTD_getErrorName(result));
    }
  }
  const std::size_t length =
      ZSTD_compress2(context, frame.data(), frame.size(), stream.data(), stream.size());
  ZSTD_freeCCtx(context);
  if (ZSTD_isError(length)) return Unexpected(std::string("libzstd: ") + ZSTD_getErrorName(length));
  frame.resize(length);
  return frame;
}

}  // namespace

Expected<JarPatch, Refusal> make_jar_patch(std::span<const char> earlier,
                                           std::span<const char> release,
                                           const zip::Limits& limits, int level, unsigned workers) {
  auto old_archive = zip::read(earlier, limits);
  if (!old_archive) {
    return refuse(true, "the earlier release cannot be read as a jar: " +
                            zip::describe(old_archive.error()));
  }
  auto new_archive = zip::read(release, limits);
  if (!new_archive) {
    return refuse(true, "the new release cannot be read as a jar: " +
                            zip::describe(new_archive.error()));
  }
  const Chooser chooser(*old_archive, *new_archive);
  std::vector<Choice> choices = choose_all(chooser, *new_archive, std::max(workers, 1u));

  JarPatch made;
  std::vector<Computed> computed;
  std::vector<std::uint32_t> bases;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    computed.push_back(choices[i].computed);
    if (choices[i].kind == Kind::Stored || choices[i].kind == Kind::Deflated) {
      if (const auto base = chooser.namesake(new_archive->entries[i])) bases.push_back(*base);
    }
  }
  std::sort(bases.begin(), bases.end());
  bases.erase(std::unique(bases.begin(), bases.end()), bases.end());

  patch::jar::Plan plan = patch::jar::plan_of(*new_archive, computed);
  std::string body;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    Choice& choice = choices[i];
    patch::jar::PlannedEntry& entry = plan.entries[i];
    entry.kind = choice.kind;
    entry.base = choice.base;
    entry.level = choice.level;
    switch (choice.kind) {
      case Kind::Copy:
        ++made.copied;
        break;
      case Kind::Stored:
      case Kind::Deflated:
        ++(choice.kind == Kind::Stored ? made.stored : made.deflated);
        entry.length = choice.content.size();
        body += choice.content;
        break;
      case Kind::Carried: {
        ++made.carried;
        const auto data = new_archive->data(new_archive->entries[i]);
        entry.length = data.size();
        body.append(data.data(), data.size());
        break;
      }
    }
    std::string().swap(choice.content);
  }
  std::string stream = patch::jar::describe(plan) + body;
  std::string().swap(body);

  auto base = patch::jar::frame_base(*old_archive, bases);
  if (!base) return refuse(true, patch::jar::describe(base.error()));
  const std::uint64_t limit = patch::jar::frame_limit(release.size(), limits);
  if (stream.size() > limit) {
    return refuse(true, "the new release expands beyond what a client rebuilds");
  }
  auto frame = compress(*base, stream, limit, level);
  if (!frame) return refuse(false, frame.error());

  patch::jar::Header header;
  header.zlib_version = zip::linked_zlib_version();
  header.length = release.size();
  header.bases = bases;
  made.bytes = patch::jar::write_header(header) + *frame;

  // The patch must give back exactly the new release.
  std::uint64_t matched = 0;
  bool same = true;
  auto rebuilt = patch::jar::rebuild(earlier, made.bytes, release.size(), limits, workers,
                                     [&](std::span<const char> piece) {
                                       same = same && piece.size() <= release.size() - matched &&
                                              std::memcmp(piece.data(), release.data() + matched,
                                                          piece.size()) == 0;
                                       matched += piece.size();
                                       return same;
                                     });
  if (!rebuilt) {
    return refuse(false, "the jar patch does not rebuild the new release: " +
                             patch::jar::describe(rebuilt.error()));
  }
  if (!same || *rebuilt != release.size()) {
    return refuse(false, "the jar patch rebuilds another file than the new release");
  }
  return made;
}

}  // namespace keelpost::publish
