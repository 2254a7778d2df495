#include "patch/jar.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>
#include <utility>

#include "patch/patch.hpp"

namespace keelpost::patch::jar {
namespace {

constexpr std::size_t kLocalLength = 30;
constexpr std::size_t kCentralLength = 46;
constexpr std::size_t kEndLength = 22;
// Where the computed fields lie: CRC-32, compressed size and size in a local header, a data
// descriptor (after its signature) and a central record; the local header's offset in a central
// record; the counts, length and offset of the central directory in the end record.
constexpr std::size_t kLocalSizes = 14;
constexpr std::size_t kCentralSizes = 16;
constexpr std::size_t kCentralOffset = 42;
constexpr std::size_t kEndFields = 8;
constexpr std::size_t kSizesLength = 12;
constexpr char kDescriptorSignature[] = {'P', 'K', 7, 8};
constexpr std::size_t kLongestVersion = 64;
// The writer hands the sink pieces of about this size.
constexpr std::size_t kPiece = 1 << 20;

Unexpected<Error> fail(Failure failure, std::string detail = {}) {
  return Unexpected(Error{failure, std::move(detail)});
}

void put_le(char* at, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

// The 12 bytes of CRC-32, compressed size and size, as a header states them.
std::string sizes_of(const Computed& c) {
  std::string bytes(kSizesLength, '\0');
  put_le(bytes.data(), c.crc, 4);
  put_le(bytes.data() + 4, c.compressed, 4);
  put_le(bytes.data() + 8, c.size, 4);
  return bytes;
}

std::string end_fields_of(std::uint64_t count, std::uint64_t length, std::uint64_t offset) {
  std::string bytes(kSizesLength, '\0');
  put_le(bytes.data(), count, 2);
  put_le(bytes.data() + 2, count, 2);
  put_le(bytes.data() + 4, length, 4);
  put_le(bytes.data() + 8, offset, 4);
  return bytes;
}

Mode judged(std::string_view stated, std::string_view computed) {
  if (stated == computed) return Mode::Computed;
  if (stated.find_first_not_of('\0') == std::string_view::npos) return Mode::Zero;
  return Mode::Literal;
}

// Fills `field` as `mode` says, from `computed`; Literal leaves what the description gave.
void fill(char* field, Mode mode, std::string_view computed) {
  if (mode == Mode::Computed) std::memcpy(field, computed.data(), computed.size());
  if (mode == Mode::Zero) std::memset(field, 0, computed.size());
}

void put_number(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

// Reads a description, every length checked against what is left.
class Reader {
 public:
  explicit Reader(std::span<const char> bytes) : bytes_(bytes) {}

  std::optional<std::uint64_t> number() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at_ >= bytes_.size()) return std::nullopt;
      const auto byte = static_cast<unsigned char>(bytes_[at_++]);
      if (shift == 63 && byte > 1) return std::nullopt;
      value |= std::uint64_t{byte & 0x7fu} << shift;
      if (!(byte & 0x80)) return value;
    }
    return std::nullopt;
  }
  std::optional<std::uint8_t> byte() {
    if (at_ >= bytes_.size()) return std::nullopt;
    return static_cast<std::uint8_t>(bytes_[at_++]);
  }
  bool take(std::size_t length, std::string& out) {
    if (length > bytes_.size() - at_) return false;
    out.append(bytes_.data() + at_, length);
    at_ += length;
    return true;
  }
  std::size_t at() const { return at_; }

 private:
  std::span<const char> bytes_;
  std::size_t at_ = 0;
};

std::optional<Mode> mode_of(std::optional<std::uint8_t> byte) {
  if (!byte || *byte > static_cast<std::uint8_t>(Mode::Literal)) return std::nullopt;
  return static_cast<Mode>(*byte);
}

// A record of `length` bytes (at least `fixed`) whose group of `group` bytes at `at` is given
// only when Literal, read into `out`.
bool take_record(Reader& in, std::size_t length, std::size_t at, std::size_t group, Mode mode,
                 std::string& out) {
  if (!in.take(at, out)) return false;
  if (mode == Mode::Literal) {
    if (!in.take(group, out)) return false;
  } else {
    out.append(group, '\0');
  }
  return in.take(length - at - group, out);
}

void put_record(std::string& out, std::string_view record, std::size_t at, std::size_t group,
                Mode mode) {
  out += record.substr(0, at);
  if (mode == Mode::Literal) out += record.substr(at, group);
  out += record.substr(at + group);
}

struct Parsed {
  Plan plan;
  std::size_t body = 0;  // where the content begins
};

std::optional<Parsed> parse(std::span<const char> stream, const zip::Limits& limits,
                            std::size_t installed_entries) {
  Reader in(stream);
  Parsed parsed;
  Plan& plan = parsed.plan;
  const auto prefix = in.number();
  if (!prefix || !in.take(static_cast<std::size_t>(std::min<std::uint64_t>(*prefix, SIZE_MAX)), plan.prefix)) {
    return std::nullopt;
  }
  const auto offset_base = in.number();
  if (!offset_base || *offset_base > 0xffffffff) return std::nullopt;
  plan.offset_base = *offset_base;
  const auto entries = in.number();
  if (!entries || *entries > limits.entries) return std::nullopt;
  plan.entries.resize(static_cast<std::size_t>(*entries));
  constexpr std::uint64_t kLongestHeader = kLocalLength + 2 * 0xffff;
  for (PlannedEntry& entry : plan.entries) {
    const auto kind = in.byte();
    if (!kind || *kind > static_cast<std::uint8_t>(Kind::Carried)) return std::nullopt;
    entry.kind = static_cast<Kind>(*kind);
    if (entry.kind == Kind::Copy) {
      const auto base = in.number();
      if (!base || *base >= installed_entries) return std::nullopt;
      entry.base = static_cast<std::uint32_t>(*base);
    } else {
      if (entry.kind == Kind::Deflated) {
        const auto level = in.byte();
        if (!level || *level < 1 || *level > 9) return std::nullopt;
        entry.level = *level;
      }
      const auto length = in.number();
      if (!length || *length > 0xfffffffe) return std::nullopt;
      entry.length = *length;
    }
    const auto header_length = in.number();
    const auto header_mode = mode_of(in.byte());
    if (!header_length || *header_length < kLocalLength || *header_length > kLongestHeader ||
        !header_mode) {
      return std::nullopt;
    }
    entry.header_mode = *header_mode;
    if (!take_record(in, static_cast<std::size_t>(*header_length), kLocalSizes, kSizesLength,
                     entry.header_mode, entry.header)) {
      return std::nullopt;
    }
    const auto descriptor = in.byte();
    if (!descriptor || (*descriptor != 0 && *descriptor != 12 && *descriptor != 16)) {
      return std::nullopt;
    }
    entry.descriptor_length = *descriptor;
    if (entry.descriptor_length > 0) {
      const auto mode = mode_of(in.byte());
      if (!mode) return std::nullopt;
      entry.descriptor_mode = *mode;
      if (!take_record(in, kSizesLength, 0, kSizesLength, *mode, entry.descriptor)) {
        return std::nullopt;
      }
    }
  }
  const auto records = in.number();
  if (!records || *records > limits.entries) return std::nullopt;
  plan.central.resize(static_cast<std::size_t>(*records));
  constexpr std::uint64_t kLongestRecord = kCentralLength + 3 * 0xffff;
  for (PlannedRecord& record : plan.central) {
    const auto entry = in.number();
    const auto length = in.number();
    const auto sizes_mode = mode_of(in.byte());
    const auto offset_mode = mode_of(in.byte());
    if (!entry || *entry >= plan.entries.size() || !length || *length < kCentralLength ||
        *length > kLongestRecord || !sizes_mode || !offset_mode) {
      return std::nullopt;
    }
    record.entry = static_cast<std::uint32_t>(*entry);
    record.sizes_mode = *sizes_mode;
    record.offset_mode = *offset_mode;
    std::string first;
    if (!take_record(in, kCentralOffset, kCentralSizes, kSizesLength, record.sizes_mode, first) ||
        !take_record(in, static_cast<std::size_t>(*length) - kCentralOffset, 0, 4,
                     record.offset_mode, record.record)) {
      return std::nullopt;
    }
    record.record.insert(0, first);
  }
  const auto end_length = in.number();
  const auto end_mode = mode_of(in.byte());
  if (!end_length || *end_length < kEndLength || *end_length > kEndLength + 0xffff || !end_mode) {
    return std::nullopt;
  }
  plan.end_mode = *end_mode;
  if (!take_record(in, static_cast<std::size_t>(*end_length), kEndFields, kSizesLength,
                   plan.end_mode, plan.end)) {
    return std::nullopt;
  }
  parsed.body = in.at();
  return parsed;
}

// Hands what is written to the sink in pieces of about kPiece bytes, counting it against the
// length the patch states.
class Writer {
 public:
  Writer(const Sink& sink, std::uint64_t length) : sink_(sink), length_(length) {
    buffer_.reserve(kPiece);
  }

  bool write(std::span<const char> bytes) {
    if (bytes.size() > length_ - written_) {
      too_long_ = true;
      return false;
    }
    written_ += bytes.size();
    if (buffer_.size() + bytes.size() <= kPiece) {
      buffer_.append(bytes.data(), bytes.size());
      return true;
    }
    if (!flush()) return false;
    if (bytes.size() < kPiece) {
      buffer_.append(bytes.data(), bytes.size());
      return true;
    }
    return sink_(bytes);
  }
  bool flush() {
    if (buffer_.empty()) return true;
    const bool taken = sink_(std::span<const char>(buffer_.data(), buffer_.size()));
    buffer_.clear();
    return taken;
  }
  std::uint64_t written() const { return written_; }
  bool too_long() const { return too_long_; }

 private:
  const Sink& sink_;
  std::uint64_t length_;
  std::uint64_t written_ = 0;
  std::string buffer_;
  bool too_long_ = false;
};

// The data and computed fields of each entry that comes from the frame: deflated or hashed on
// `workers` threads, each taking the next entry that is left.
struct Made {
  std::vector<std::string> deflated;
  std::vector<Computed> computed;
  bool out_of_memory = false;
};

void make_entries(const Plan& plan, const std::vector<std::span<const char>>& content,
                  unsigned workers, Made& made) {
  const std::size_t count = plan.entries.size();
  made.deflated.resize(count);
  made.computed.resize(count);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  const auto work = [&] {
    for (std::size_t i = next++; i < count; i = next++) {
      const PlannedEntry& entry = plan.entries[i];
      Computed& c = made.computed[i];
      if (entry.kind == Kind::Stored || entry.kind == Kind::Deflated) {
        c.crc = zip::crc32(content[i]);
        c.size = entry.length;
        c.compressed = entry.length;
      }
      if (entry.kind == Kind::Deflated) {
        made.deflated[i] = zip::deflate(content[i], entry.level);
        if (made.deflated[i].empty()) failed = true;
        c.compressed = made.deflated[i].size();
      }
      if (entry.kind == Kind::Carried) c.compressed = entry.length;
    }
  };
  std::vector<std::thread> threads;
  try {
    for (unsigned i = 1; i < workers; ++i) threads.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer threads than asked for: those that started, and this one, do the work.
  }
  work();
  for (std::thread& thread : threads) thread.join();
  made.out_of_memory = failed;
}

bool fits_32(const Computed& c) {
  return c.compressed <= 0xfffffffe && c.size <= 0xfffffffe;
}

}  // namespace

std::string describe(const Error& error) {
  std::string text;
  switch (error.failure) {
    case Failure::NotAJarPatch:
      text = "it is not a jar patch";
      break;
    case Failure::BaseUnreadable:
      text = "the installed package cannot be read as a jar";
      break;
    case Failure::Corrupt:
      text = "it is damaged or was made from another file";
      break;
    case Failure::TooLong:
      text = "it rebuilds a longer file than the package's declared length";
      break;
    case Failure::SinkRefused:
      text = "the rebuilt file could not be written";
      break;
    case Failure::OutOfMemory:
      text = "there is not enough memory to rebuild it";
      break;
  }
  if (!error.detail.empty()) text += " (" + error.detail + ")";
  return text;
}

Computed computed_copy(const zip::Entry& entry) {
  return {entry.crc, entry.data_length, entry.size};
}

Plan plan_of(const zip::Archive& archive, std::span<const Computed> computed) {
  Plan plan;
  const auto text = [&](std::uint64_t offset, std::uint64_t length) {
    const std::span<const char> bytes = archive.slice(offset, length);
    return std::string(bytes.data(), bytes.size());
  };
  plan.prefix = text(0, archive.prefix_length);
  plan.offset_base = archive.offset_base;
  plan.entries.reserve(archive.entries.size());
  for (std::uint32_t i = 0; i < archive.entries.size(); ++i) {
    const zip::Entry& entry = archive.entries[i];
    PlannedEntry planned;
    planned.kind = Kind::Copy;
    planned.base = i;
    planned.header = text(entry.header_offset, entry.header_length);
    planned.descriptor_length = static_cast<std::uint8_t>(entry.descriptor_length);
    if (entry.descriptor_length > 0) {
      planned.descriptor =
          text(entry.data_offset + entry.data_length + entry.descriptor_length - kSizesLength,
               kSizesLength);
    }
    plan.entries.push_back(std::move(planned));
  }
  for (const std::uint32_t index : archive.central_order) {
    const zip::Entry& entry = archive.entries[index];
    plan.central.push_back({index, text(entry.central_offset, entry.central_length)});
  }
  plan.end = text(archive.end_offset, archive.bytes.size() - archive.end_offset);
  judge(plan, computed);
  return plan;
}

void judge(Plan& plan, std::span<const Computed> computed) {
  std::vector<std::uint64_t> offsets(plan.entries.size());
  std::uint64_t at = plan.prefix.size();
  for (std::size_t i = 0; i < plan.entries.size(); ++i) {
    PlannedEntry& entry = plan.entries[i];
    offsets[i] = at;
    const std::string sizes = sizes_of(computed[i]);
    entry.header_mode = judged(std::string_view(entry.header).substr(kLocalSizes, kSizesLength), sizes);
    if (entry.descriptor_length > 0) entry.descriptor_mode = judged(entry.descriptor, sizes);
    at += entry.header.size() + computed[i].compressed + entry.descriptor_length;
  }
  const std::uint64_t central_offset = at;
  for (PlannedRecord& record : plan.central) {
    const std::string_view stated = record.record;
    record.sizes_mode =
        judged(stated.substr(kCentralSizes, kSizesLength), sizes_of(computed[record.entry]));
    std::string offset(4, '\0');
    put_le(offset.data(), offsets[record.entry] - plan.offset_base, 4);
    record.offset_mode = judged(stated.substr(kCentralOffset, 4), offset);
    at += record.record.size();
  }
  plan.end_mode = judged(std::string_view(plan.end).substr(kEndFields, kSizesLength),
                         end_fields_of(plan.central.size(), at - central_offset,
                                       central_offset - plan.offset_base));
}

std::string describe(const Plan& plan) {
  std::string out;
  put_number(out, plan.prefix.size());
  out += plan.prefix;
  put_number(out, plan.offset_base);
  put_number(out, plan.entries.size());
  for (const PlannedEntry& entry : plan.entries) {
    out += static_cast<char>(entry.kind);
    if (entry.kind == Kind::Copy) {
      put_number(out, entry.base);
    } else {
      if (entry.kind == Kind::Deflated) out += static_cast<char>(entry.level);
      put_number(out, entry.length);
    }
    put_number(out, entry.header.size());
    out += static_cast<char>(entry.header_mode);
    put_record(out, entry.header, kLocalSizes, kSizesLength, entry.header_mode);
    out += static_cast<char>(entry.descriptor_length);
    if (entry.descriptor_length > 0) {
      out += static_cast<char>(entry.descriptor_mode);
      if (entry.descriptor_mode == Mode::Literal) out += entry.descriptor;
    }
  }
  put_number(out, plan.central.size());
  for (const PlannedRecord& record : plan.central) {
    put_number(out, record.entry);
    put_number(out, record.record.size());
    out += static_cast<char>(record.sizes_mode);
    out += static_cast<char>(record.offset_mode);
    const std::string_view text = record.record;
    put_record(out, text.substr(0, kCentralOffset), kCentralSizes, kSizesLength, record.sizes_mode);
    put_record(out, text.substr(kCentralOffset), 0, 4, record.offset_mode);
  }
  put_number(out, plan.end.size());
  out += static_cast<char>(plan.end_mode);
  put_record(out, plan.end, kEndFields, kSizesLength, plan.end_mode);
  return out;
}

Expected<std::string, Error> frame_base(const zip::Archive& installed,
                                        std::span<const std::uint32_t> bases) {
  std::vector<Computed> computed;
  computed.reserve(installed.entries.size());
  for (const zip::Entry& entry : installed.entries) computed.push_back(computed_copy(entry));
  std::string base = describe(plan_of(installed, computed));
  for (const std::uint32_t index : bases) {
    if (index >= installed.entries.size()) {
      return fail(Failure::Corrupt, "it refers to an entry the installed package does not have");
    }
    if (auto expanded = zip::expand(installed, installed.entries[index], base); !expanded) {
      return fail(Failure::BaseUnreadable, zip::describe(expanded.error()));
    }
  }
  return base;
}

std::string write_header(const Header& header) {
  std::string out(kMagic);
  put_number(out, header.zlib_version.size());
  out += header.zlib_version;
  put_number(out, header.length);
  put_number(out, header.bases.size());
  std::uint64_t next = 0;
  for (const std::uint32_t base : header.bases) {
    put_number(out, base - next);
    next = std::uint64_t{base} + 1;
  }
  return out;
}

Expected<Header, Error> read_header(std::span<const char> patch) {
  if (patch.size() < kMagic.size() || std::string_view(patch.data(), kMagic.size()) != kMagic) {
    return fail(Failure::NotAJarPatch);
  }
  Reader in(patch.subspan(kMagic.size()));
  Header header;
  const auto version = in.number();
  if (!version || *version > kLongestVersion || !in.take(static_cast<std::size_t>(*version), header.zlib_version)) {
    return fail(Failure::Corrupt, "its head");
  }
  const auto length = in.number();
  const auto count = in.number();
  if (!length || !count || *count > 0xffff) return fail(Failure::Corrupt, "its head");
  header.length = *length;
  std::uint64_t next = 0;
  for (std::uint64_t i = 0; i < *count; ++i) {
    const auto step = in.number();
    if (!step || *step > 0xffff || next + *step > 0xffff) return fail(Failure::Corrupt, "its head");
    header.bases.push_back(static_cast<std::uint32_t>(next + *step));
    next += *step + 1;
  }
  header.frame_offset = kMagic.size() + in.at();
  return header;
}

std::uint64_t frame_limit(std::uint64_t length, const zip::Limits& limits) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t per_entry = 32;
  if (limits.expansion_factor >= kMax / (length + 1)) return kMax;
  const std::uint64_t expanded = length * (limits.expansion_factor + 1);
  if (limits.entries > (kMax - expanded) / per_entry) return kMax;
  return expanded + per_entry * limits.entries;
}

Expected<std::uint64_t, Error> rebuild(std::span<const char> installed, std::span<const char> patch,
                                       std::uint64_t limit, const zip::Limits& limits,
                                       unsigned workers, const Sink& sink) {
  auto header = read_header(patch);
  if (!header) return Unexpected(std::move(header).error());
  if (header->length > limit) {
    return fail(Failure::TooLong, std::to_string(header->length) + " bytes, more than " +
                                      std::to_string(limit));
  }
  if (header->bases.size() > limits.entries) return fail(Failure::Corrupt, "its head");
  auto archive = zip::read(installed, limits);
  if (!archive) return fail(Failure::BaseUnreadable, zip::describe(archive.error()));
  auto base = frame_base(*archive, header->bases);
  if (!base) return Unexpected(std::move(base).error());

  // The frame, decoded whole: the description and the content of the entries it brings.
  std::string stream;
  auto decoder = Decoder::start(*base, frame_limit(header->length, limits),
                                [&stream](std::span<const char> bytes) {
                                  stream.append(bytes.data(), bytes.size());
                                  return true;
                                });
  if (!decoder) return fail(Failure::OutOfMemory, decoder.error().detail);
  const auto decoded = [&]() -> Expected<std::uint64_t, patch::Error> {
    if (auto fed = decoder->feed(patch.subspan(header->frame_offset)); !fed) {
      return Unexpected(std::move(fed).error());
    }
    return decoder->finish();
  }();
  if (!decoded) {
    const patch::Failure why = decoded.error().failure;
    return fail(why == patch::Failure::OutOfMemory ? Failure::OutOfMemory
                : why == patch::Failure::TooLong   ? Failure::TooLong
                                                   : Failure::Corrupt,
                "its frame: " + decoded.error().detail);
  }
  base->clear();
  base->shrink_to_fit();

  auto parsed = parse(stream, limits, archive->entries.size());
  if (!parsed) return fail(Failure::Corrupt, "its description");
  const Plan& plan = parsed->plan;
  std::vector<std::span<const char>> content(plan.entries.size());
  std::uint64_t at = parsed->body;
  for (std::size_t i = 0; i < plan.entries.size(); ++i) {
    const PlannedEntry& entry = plan.entries[i];
    if (entry.kind == Kind::Copy) continue;
    if (entry.length > stream.size() - at) return fail(Failure::Corrupt, "its content ends early");
    content[i] = std::span<const char>(stream).subspan(static_cast<std::size_t>(at),
                                                       static_cast<std::size_t>(entry.length));
    at += entry.length;
  }
  if (at != stream.size()) return fail(Failure::Corrupt, "content that no entry takes");

  Made made;
  make_entries(plan, content, std::max(workers, 1u), made);
  if (made.out_of_memory) return fail(Failure::OutOfMemory, "zlib could not deflate");
  for (std::size_t i = 0; i < plan.entries.size(); ++i) {
    if (plan.entries[i].kind == Kind::Copy) {
      made.computed[i] = computed_copy(archive->entries[plan.entries[i].base]);
    }
    if (!fits_32(made.computed[i])) return fail(Failure::TooLong, "an entry beyond 4 GiB");
  }

  Writer out(sink, header->length);
  const auto refused = [&]() {
    if (out.too_long()) {
      return fail(Failure::TooLong, "more than the " + std::to_string(header->length) +
                                        " bytes it states");
    }
    return fail(Failure::SinkRefused);
  };
  if (!out.write(plan.prefix)) return refused();
  std::vector<std::uint64_t> offsets(plan.entries.size());
  for (std::size_t i = 0; i < plan.entries.size(); ++i) {
    const PlannedEntry& entry = plan.entries[i];
    const std::string sizes = sizes_of(made.computed[i]);
    offsets[i] = out.written();
    std::string header_bytes = entry.header;
    fill(header_bytes.data() + kLocalSizes, entry.header_mode, sizes);
    std::span<const char> data;
    switch (entry.kind) {
      case Kind::Copy:
        data = archive->data(archive->entries[entry.base]);
        break;
      case Kind::Deflated:
        data = made.deflated[i];
        break;
      case Kind::Stored:
      case Kind::Carried:
        data = content[i];
        break;
    }
    if (!out.write(header_bytes) || !out.write(data)) return refused();
    if (entry.descriptor_length > 0) {
      std::string descriptor =
          entry.descriptor_length == 16 ? std::string(kDescriptorSignature, 4) : std::string();
      std::string fields = entry.descriptor;
      fill(fields.data(), entry.descriptor_mode, sizes);
      descriptor += fields;
      if (!out.write(descriptor)) return refused();
    }
    // What the deflated data of an entry took is not needed again.
    std::string().swap(made.deflated[i]);
  }
  const std::uint64_t central_offset = out.written();
  for (const PlannedRecord& record : plan.central) {
    std::string bytes = record.record;
    fill(bytes.data() + kCentralSizes, record.sizes_mode, sizes_of(made.computed[record.entry]));
    std::string offset(4, '\0');
    put_le(offset.data(), offsets[record.entry] - plan.offset_base, 4);
    fill(bytes.data() + kCentralOffset, record.offset_mode, offset);
    if (!out.write(bytes)) return refused();
  }
  const std::uint64_t central_length = out.written() - central_offset;
  if (plan.central.size() > 0xfffe || central_offset > 0xfffffffe) {
    return fail(Failure::TooLong, "a central directory beyond what a zip without zip64 holds");
  }
  std::string end = plan.end;
  fill(end.data() + kEndFields, plan.end_mode,
       end_fields_of(plan.central.size(), central_length, central_offset - plan.offset_base));
  if (!out.write(end) || !out.flush()) return refused();
  if (out.written() != header->length) {
    return fail(Failure::Corrupt, "it rebuilds " + std::to_string(out.written()) +
                                      " bytes, not the " + std::to_string(header->length) +
                                      " it states");
  }
  return out.written();
}

}  // namespace keelpost::patch::jar
