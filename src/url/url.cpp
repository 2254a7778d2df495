// The WHATWG URL Standard's basic URL parser and URL serializer. The parser works on code points
// (the input decoded from UTF-8) and builds a URL record whose parts are ASCII: everything else
// leaves the parser percent-encoded or, in a domain, converted by domain-to-ASCII. The state
// functions and helpers carry the Standard's names, and above each the link to its section, so
// that each step can be checked against it.
#include "url/url.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

namespace keelpost::url {

namespace {

// Stands for the Standard's EOF code point; no code point decoded from UTF-8 reaches this value.
constexpr char32_t kEof = 0xFFFFFFFF;

bool is_ascii_alpha(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char32_t c) {
  return c >= '0' && c <= '9';
}
bool is_ascii_hex_digit(char32_t c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_ascii_alphanumeric(char32_t c) {
  return is_ascii_alpha(c) || is_ascii_digit(c);
}
int hex_value(char32_t c) {
  if (is_ascii_digit(c)) return static_cast<int>(c - '0');
  return static_cast<int>(ascii::lower(c) - 'a' + 10);
}

// The Encoding Standard's UTF-8 decode without BOM: each maximal ill-formed subpart becomes one
// U+FFFD. A leading byte order mark is kept: the URL parser sees it as a code point like any other.
// https://encoding.whatwg.org/#utf-8-decode-without-bom
std::u32string utf8_decode(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const utf8::Step step = utf8::decode_one(bytes);
    out += step.code_point.value_or(U'\uFFFD');
    bytes.remove_prefix(step.length);
  }
  return out;
}

std::string utf8_encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) utf8::append(out, c);
  return out;
}

// The percent-encode sets, each a superset of the one before it.
enum class EncodeSet {
  c0_control,     // https://url.whatwg.org/#c0-control-percent-encode-set
  fragment,       // https://url.whatwg.org/#fragment-percent-encode-set
  query,          // https://url.whatwg.org/#query-percent-encode-set
  special_query,  // https://url.whatwg.org/#special-query-percent-encode-set
  path,           // https://url.whatwg.org/#path-percent-encode-set
  userinfo,       // https://url.whatwg.org/#userinfo-percent-encode-set
};

bool in_encode_set(char32_t c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;  // C0 control percent-encode set
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query:
      return in_encode_set(c, EncodeSet::query) || c == '\'';
    case EncodeSet::path:
      return in_encode_set(c, EncodeSet::query) || c == '?' || c == '^' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::userinfo:
      return in_encode_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

// UTF-8 percent-encode a code point using a percent-encode set.
// https://url.whatwg.org/#utf-8-percent-encode
void percent_encode(std::string& out, char32_t c, EncodeSet set) {
  if (!in_encode_set(c, set)) {
    out += static_cast<char>(c);
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string bytes;
  utf8::append(bytes, c);
  for (unsigned char byte : bytes) {
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
  }
}

}  // namespace

// https://url.whatwg.org/#percent-decode
std::string percent_decode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '%' && i + 2 < bytes.size() && is_ascii_hex_digit(bytes[i + 1]) &&
        is_ascii_hex_digit(bytes[i + 2])) {
      out += static_cast<char>(hex_value(bytes[i + 1]) * 16 + hex_value(bytes[i + 2]));
      i += 2;
    } else {
      out += bytes[i];
    }
  }
  return out;
}

namespace {

// https://url.whatwg.org/#forbidden-host-code-point
bool is_forbidden_host_code_point(char32_t c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// https://url.whatwg.org/#forbidden-domain-code-point
bool is_forbidden_domain_code_point(char32_t c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// https://url.whatwg.org/#special-scheme
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// Windows drive letter: an ASCII alpha followed by ":" or "|"; normalized when it is ":".
// https://url.whatwg.org/#windows-drive-letter
template <typename Text>
bool is_windows_drive_letter(const Text& text) {
  return text.size() == 2 && is_ascii_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

// https://url.whatwg.org/#normalized-windows-drive-letter
bool is_normalized_windows_drive_letter(std::string_view text) {
  return is_windows_drive_letter(text) && text[1] == ':';
}

// A code point sequence that starts with a Windows drive letter.
// https://url.whatwg.org/#start-with-a-windows-drive-letter
bool starts_with_windows_drive_letter(std::u32string_view text) {
  if (text.size() < 2 || !is_windows_drive_letter(text.substr(0, 2))) return false;
  if (text.size() == 2) return true;
  const char32_t third = text[2];
  return third == '/' || third == '\\' || third == '?' || third == '#';
}

// https://url.whatwg.org/#single-dot-path-segment
bool is_single_dot_segment(std::string_view segment) {
  return segment == "." || ascii::equals_ignoring_case(segment, "%2e");
}

// https://url.whatwg.org/#double-dot-path-segment
bool is_double_dot_segment(std::string_view segment) {
  return segment == ".." || ascii::equals_ignoring_case(segment, ".%2e") ||
         ascii::equals_ignoring_case(segment, "%2e.") ||
         ascii::equals_ignoring_case(segment, "%2e%2e");
}

// https://infra.whatwg.org/#strictly-split on "."
std::vector<std::string_view> split_on_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// IPv4 number parser. Values past 2^32 only need to be told apart from valid ones, so they are
// held at a ceiling instead of overflowing.
// https://url.whatwg.org/#ipv4-number-parser
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  if (input.empty()) return 0;
  constexpr std::uint64_t kCeiling = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (char ch : input) {
    const auto c = static_cast<unsigned char>(ch);
    unsigned digit = 0;
    if (radix == 16 && is_ascii_hex_digit(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (radix == 10 && is_ascii_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = std::min(value * radix + digit, kCeiling);
  }
  return value;
}

// The ends in a number checker: whether a domain has to be read as an IPv4 address.
// https://url.whatwg.org/#ends-in-a-number-checker
bool ends_in_a_number(std::string_view input) {
  auto parts = split_on_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) {
        return is_ascii_digit(static_cast<unsigned char>(c));
      })) {
    return true;
  }
  return parse_ipv4_number(last).has_value();
}

// https://url.whatwg.org/#concept-ipv4-parser
std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  auto parts = split_on_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    ipv4 += numbers[i] << (8 * (3 - i));
  }
  return static_cast<std::uint32_t>(ipv4);
}

// https://url.whatwg.org/#concept-ipv4-serializer
std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out += '.';
  }
  return out;
}

using Ipv6Address = std::array<std::uint16_t, 8>;

// IPv6 parser, over the text between the brackets.
// https://url.whatwg.org/#concept-ipv6-parser
std::optional<Ipv6Address> parse_ipv6(std::u32string_view input) {
  Ipv6Address address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  auto at = [&](std::size_t i) { return i < input.size() ? input[i] : kEof; };

  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return std::nullopt;
    pointer += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(pointer) != kEof) {
    if (piece_index == 8) return std::nullopt;
    if (at(pointer) == ':') {
      if (compress) return std::nullopt;
      ++pointer;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_ascii_hex_digit(at(pointer))) {
      value = value * 0x10 + static_cast<unsigned>(hex_value(at(pointer)));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0) return std::nullopt;
      pointer -= length;
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(pointer) != kEof) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(at(pointer))) return std::nullopt;
        while (is_ascii_digit(at(pointer))) {
          const unsigned number = at(pointer) - '0';
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;
          } else {
            *ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++pointer;
        }
        address[piece_index] =
            static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(pointer) == ':') {
      ++pointer;
      if (at(pointer) == kEof) return std::nullopt;
    } else if (at(pointer) != kEof) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

// IPv6 serializer: the first longest run of two or more zero pieces becomes "::".
// https://url.whatwg.org/#concept-ipv6-serializer
std::string serialize_ipv6(const Ipv6Address& address) {
  // https://url.whatwg.org/#find-the-ipv6-address-compressed-piece-index
  std::optional<std::size_t> compress;
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < 8 && address[end] == 0) ++end;
    if (end - i > best_length) {
      best_length = end - i;
      compress = i;
    }
    i = end;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    for (unsigned value = address[i]; value != 0 || piece.empty(); value >>= 4) {
      piece.insert(piece.begin(), kHex[value & 0xF]);
    }
    out += piece;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

struct Host {
  HostKind kind = HostKind::none;
  std::string text;  // serialized: https://url.whatwg.org/#concept-host-serializer
};

// https://url.whatwg.org/#concept-opaque-host-parser
std::optional<Host> parse_opaque_host(std::u32string_view input) {
  std::string out;
  for (char32_t c : input) {
    if (is_forbidden_host_code_point(c)) return std::nullopt;
    percent_encode(out, c, EncodeSet::c0_control);
  }
  return Host{HostKind::opaque, std::move(out)};
}

// https://url.whatwg.org/#concept-host-parser
std::optional<Host> parse_host_code_points(std::u32string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return Host{HostKind::ipv6, serialize_ipv6(*address)};
  }
  if (is_opaque) return parse_opaque_host(input);
  // UTF-8 decode without BOM: a decoded leading U+FEFF is not dropped, since this is not the
  // start of a resource but a host, and a byte order mark in a host must fail like any other.
  const std::string domain = utf8_encode(utf8_decode(percent_decode(utf8_encode(input))));
  auto ascii_domain = domain_to_ascii(domain);
  if (!ascii_domain) return std::nullopt;
  for (unsigned char c : *ascii_domain) {
    if (is_forbidden_domain_code_point(c)) return std::nullopt;
  }
  if (ends_in_a_number(*ascii_domain)) {
    const auto address = parse_ipv4(*ascii_domain);
    if (!address) return std::nullopt;
    return Host{HostKind::ipv4, serialize_ipv4(*address)};
  }
  return Host{HostKind::domain, std::move(*ascii_domain)};
}

// The basic URL parser's first steps, before its state machine.
// https://url.whatwg.org/#concept-basic-url-parser
std::u32string preprocess(std::string_view input) {
  std::u32string text = utf8_decode(input);
  // Remove any leading and trailing C0 control or space, then all ASCII tab or newline.
  auto c0_or_space = [](char32_t c) { return c <= 0x20; };
  const auto first = std::find_if_not(text.begin(), text.end(), c0_or_space);
  const auto last = std::find_if_not(text.rbegin(), text.rend(), c0_or_space).base();
  std::u32string out;
  if (first < last) {
    out.reserve(static_cast<std::size_t>(last - first));
    for (auto it = first; it != last; ++it) {
      if (*it != '\t' && *it != '\n' && *it != '\r') out += *it;
    }
  }
  return out;
}

}  // namespace

// https://url.whatwg.org/#concept-domain-to-ascii
std::optional<std::string> domain_to_ascii(std::string_view utf8_domain) {
  std::optional<std::string> result;
  const bool ascii = std::all_of(utf8_domain.begin(), utf8_domain.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  bool punycode_label = false;
  if (ascii) {
    for (std::string_view label : split_on_dots(utf8_domain)) {
      if (label.size() >= 4 && ascii::equals_ignoring_case(label.substr(0, 4), "xn--"))
        punycode_label = true;
    }
  }
  if (ascii && !punycode_label) {
    // Plain ASCII needs no mapping beyond lower case.
    std::string lowered(utf8_domain);
    for (char& c : lowered) c = ascii::lower(c);
    result = std::move(lowered);
  } else {
    result = detail::uts46_to_ascii(utf8_domain);
  }
  if (!result || result->empty()) return std::nullopt;
  return result;
}

std::optional<std::string> parse_host(std::string_view input) {
  const auto host = parse_host_code_points(utf8_decode(input), false);
  if (!host) return std::nullopt;
  return host->text;
}

// https://url.whatwg.org/#default-port
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The basic URL parser, without the state override that only the API's setters use.
// https://url.whatwg.org/#concept-basic-url-parser
class Parser {
 public:
  Parser(std::u32string input, const Url* base) : input_(std::move(input)), base_(base) {}

  std::optional<Url> run();

 private:
  enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
  };

  char32_t at(std::ptrdiff_t i) const {
    return i >= 0 && static_cast<std::size_t>(i) < input_.size()
               ? input_[static_cast<std::size_t>(i)]
               : kEof;
  }
  // The code points after the current one.
  std::u32string_view remaining() const {
    const auto start = static_cast<std::size_t>(pointer_ + 1);
    if (start >= input_.size()) return {};
    return std::u32string_view(input_).substr(start);
  }
  bool remaining_starts_with(char32_t c) const {
    const auto rest = remaining();
    return !rest.empty() && rest.front() == c;
  }
  bool special() const { return is_special_scheme(url_.scheme_); }
  void shorten_path();
  void copy_base_authority() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_kind_ = base_->host_kind_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }
  void set_host(Host host) {
    url_.host_kind_ = host.kind;
    url_.host_ = std::move(host.text);
  }
  void set_empty_host() {
    url_.host_kind_ = HostKind::empty;
    url_.host_.clear();
  }

  // Each returns false when the input is no valid URL.
  bool scheme_start_state(char32_t c);
  bool scheme_state(char32_t c);
  bool no_scheme_state(char32_t c);
  bool special_relative_or_authority_state(char32_t c);
  bool path_or_authority_state(char32_t c);
  bool relative_state(char32_t c);
  bool relative_slash_state(char32_t c);
  bool special_authority_slashes_state(char32_t c);
  bool special_authority_ignore_slashes_state(char32_t c);
  bool authority_state(char32_t c);
  bool host_state(char32_t c);
  bool port_state(char32_t c);
  bool file_state(char32_t c);
  bool file_slash_state(char32_t c);
  bool file_host_state(char32_t c);
  bool path_start_state(char32_t c);
  bool path_state(char32_t c);
  bool opaque_path_state(char32_t c);
  bool query_state(char32_t c);
  bool fragment_state(char32_t c);

  std::u32string input_;
  const Url* base_;
  Url url_;
  State state_ = State::scheme_start;
  std::ptrdiff_t pointer_ = 0;
  // The Standard's one buffer, split by what it holds: code points for the scheme, the authority
  // and the host, percent-encoded ASCII for a path segment.
  std::u32string buffer_;
  std::string segment_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

std::optional<Url> Parser::run() {
  for (;;) {
    const char32_t c = at(pointer_);
    bool ok = true;
    switch (state_) {
      case State::scheme_start:
        ok = scheme_start_state(c);
        break;
      case State::scheme:
        ok = scheme_state(c);
        break;
      case State::no_scheme:
        ok = no_scheme_state(c);
        break;
      case State::special_relative_or_authority:
        ok = special_relative_or_authority_state(c);
        break;
      case State::path_or_authority:
        ok = path_or_authority_state(c);
        break;
      case State::relative:
        ok = relative_state(c);
        break;
      case State::relative_slash:
        ok = relative_slash_state(c);
        break;
      case State::special_authority_slashes:
        ok = special_authority_slashes_state(c);
        break;
      case State::special_authority_ignore_slashes:
        ok = special_authority_ignore_slashes_state(c);
        break;
      case State::authority:
        ok = authority_state(c);
        break;
      case State::host:
        ok = host_state(c);
        break;
      case State::port:
        ok = port_state(c);
        break;
      case State::file:
        ok = file_state(c);
        break;
      case State::file_slash:
        ok = file_slash_state(c);
        break;
      case State::file_host:
        ok = file_host_state(c);
        break;
      case State::path_start:
        ok = path_start_state(c);
        break;
      case State::path:
        ok = path_state(c);
        break;
      case State::opaque_path:
        ok = opaque_path_state(c);
        break;
      case State::query:
        ok = query_state(c);
        break;
      case State::fragment:
        ok = fragment_state(c);
        break;
    }
    if (!ok) return std::nullopt;
    if (at(pointer_) == kEof && pointer_ >= 0) break;
    ++pointer_;
  }
  return std::move(url_);
}

// https://url.whatwg.org/#shorten-a-urls-path
void Parser::shorten_path() {
  auto& path = url_.path_;
  if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) {
    return;
  }
  if (!path.empty()) path.pop_back();
}

// https://url.whatwg.org/#scheme-start-state
bool Parser::scheme_start_state(char32_t c) {
  if (is_ascii_alpha(c)) {
    buffer_ += ascii::lower(c);
    state_ = State::scheme;
  } else {
    state_ = State::no_scheme;
    --pointer_;
  }
  return true;
}

// https://url.whatwg.org/#scheme-state
bool Parser::scheme_state(char32_t c) {
  if (is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
    buffer_ += ascii::lower(c);
    return true;
  }
  if (c == ':') {
    url_.scheme_ = utf8_encode(buffer_);
    buffer_.clear();
    if (url_.scheme_ == "file") {
      state_ = State::file;
    } else if (special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
      state_ = State::special_relative_or_authority;
    } else if (special()) {
      state_ = State::special_authority_slashes;
    } else if (remaining_starts_with('/')) {
      state_ = State::path_or_authority;
      ++pointer_;
    } else {
      url_.opaque_path_ = true;
      url_.opaque_.clear();
      state_ = State::opaque_path;
    }
    return true;
  }
  // Not a scheme after all: start over from the first code point without one.
  buffer_.clear();
  state_ = State::no_scheme;
  pointer_ = -1;
  return true;
}

// https://url.whatwg.org/#no-scheme-state
bool Parser::no_scheme_state(char32_t c) {
  if (base_ == nullptr || (base_->opaque_path_ && c != '#')) return false;
  if (base_->opaque_path_ && c == '#') {
    url_.scheme_ = base_->scheme_;
    url_.opaque_path_ = true;
    url_.opaque_ = base_->opaque_;
    url_.query_ = base_->query_;
    url_.fragment_ = std::string();
    state_ = State::fragment;
  } else if (base_->scheme_ != "file") {
    state_ = State::relative;
    --pointer_;
  } else {
    state_ = State::file;
    --pointer_;
  }
  return true;
}

// https://url.whatwg.org/#special-relative-or-authority-state
bool Parser::special_relative_or_authority_state(char32_t c) {
  if (c == '/' && remaining_starts_with('/')) {
    state_ = State::special_authority_ignore_slashes;
    ++pointer_;
  } else {
    state_ = State::relative;
    --pointer_;
  }
  return true;
}

// https://url.whatwg.org/#path-or-authority-state
bool Parser::path_or_authority_state(char32_t c) {
  if (c == '/') {
    state_ = State::authority;
  } else {
    state_ = State::path;
    --pointer_;
  }
  return true;
}

// https://url.whatwg.org/#relative-state
bool Parser::relative_state(char32_t c) {
  url_.scheme_ = base_->scheme_;
  if (c == '/' || (special() && c == '\\')) {
    state_ = State::relative_slash;
    return true;
  }
  copy_base_authority();
  url_.path_ = base_->path_;
  url_.query_ = base_->query_;
  if (c == '?') {
    url_.query_ = std::string();
    state_ = State::query;
  } else if (c == '#') {
    url_.fragment_ = std::string();
    state_ = State::fragment;
  } else if (c != kEof) {
    url_.query_.reset();
    shorten_path();
    state_ = State::path;
    --pointer_;
  }
  return true;
}

// https://url.whatwg.org/#relative-slash-state
bool Parser::relative_slash_state(char32_t c) {
  if (special() && (c == '/' || c == '\\')) {
    state_ = State::special_authority_ignore_slashes;
  } else if (c == '/') {
    state_ = State::authority;
  } else {
    copy_base_authority();
    state_ = State::path;
    --pointer_;
  }
  return true;
}

// https://url.whatwg.org/#special-authority-slashes-state
bool Parser::special_authority_slashes_state(char32_t c) {
  if (c == '/' && remaining_starts_with('/')) {
    state_ = State::special_authority_ignore_slashes;
    ++pointer_;
  } else {
    state_ = State::special_authority_ignore_slashes;
    --pointer_;
  }
  return true;
}

// https://url.whatwg.org/#special-authority-ignore-slashes-state
bool Parser::special_authority_ignore_slashes_state(char32_t c) {
  if (c != '/' && c != '\\') {
    state_ = State::authority;
    --pointer_;
  }
  return true;
}

// https://url.whatwg.org/#authority-state
bool Parser::authority_state(char32_t c) {
  if (c == '@') {
    if (at_sign_seen_) buffer_.insert(0, U"%40");
    at_sign_seen_ = true;
    for (char32_t code_point : buffer_) {
      if (code_point == ':' && !password_token_seen_) {
        password_token_seen_ = true;
        continue;
      }
      percent_encode(password_token_seen_ ? url_.password_ : url_.username_, code_point,
                     EncodeSet::userinfo);
    }
    buffer_.clear();
  } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
    if (at_sign_seen_ && buffer_.empty()) return false;  // host-missing
    pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
    buffer_.clear();
    state_ = State::host;
  } else {
    buffer_ += c;
  }
  return true;
}

// https://url.whatwg.org/#host-state (the hostname state is the same without a state override)
bool Parser::host_state(char32_t c) {
  if (c == ':' && !inside_brackets_) {
    if (buffer_.empty()) return false;  // host-missing
    auto host = parse_host_code_points(buffer_, !special());
    if (!host) return false;
    set_host(std::move(*host));
    buffer_.clear();
    state_ = State::port;
  } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
    --pointer_;
    if (special() && buffer_.empty()) return false;  // host-missing
    if (buffer_.empty()) {
      set_empty_host();
    } else {
      auto host = parse_host_code_points(buffer_, !special());
      if (!host) return false;
      set_host(std::move(*host));
    }
    buffer_.clear();
    state_ = State::path_start;
  } else {
    if (c == '[') inside_brackets_ = true;
    if (c == ']') inside_brackets_ = false;
    buffer_ += c;
  }
  return true;
}

// https://url.whatwg.org/#port-state
bool Parser::port_state(char32_t c) {
  if (is_ascii_digit(c)) {
    buffer_ += c;
    return true;
  }
  if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
    if (!buffer_.empty()) {
      std::uint32_t port = 0;
      for (char32_t digit : buffer_) {
        port = port * 10 + (digit - '0');
        if (port > 65535) return false;  // port-out-of-range
      }
      if (default_port(url_.scheme_) == port) {
        url_.port_.reset();
      } else {
        url_.port_ = static_cast<std::uint16_t>(port);
      }
      buffer_.clear();
    }
    state_ = State::path_start;
    --pointer_;
    return true;
  }
  return false;  // port-invalid
}

// https://url.whatwg.org/#file-state
bool Parser::file_state(char32_t c) {
  url_.scheme_ = "file";
  set_empty_host();
  if (c == '/' || c == '\\') {
    state_ = State::file_slash;
  } else if (base_ != nullptr && base_->scheme_ == "file") {
    url_.host_kind_ = base_->host_kind_;
    url_.host_ = base_->host_;
    url_.path_ = base_->path_;
    url_.query_ = base_->query_;
    if (c == '?') {
      url_.query_ = std::string();
      state_ = State::query;
    } else if (c == '#') {
      url_.fragment_ = std::string();
      state_ = State::fragment;
    } else if (c != kEof) {
      url_.query_.reset();
      if (!starts_with_windows_drive_letter(
              std::u32string_view(input_).substr(static_cast<std::size_t>(pointer_)))) {
        shorten_path();
      } else {
        url_.path_.clear();
      }
      state_ = State::path;
      --pointer_;
    }
  } else {
    state_ = State::path;
    --pointer_;
  }
  return true;
}

// https://url.whatwg.org/#file-slash-state
bool Parser::file_slash_state(char32_t c) {
  if (c == '/' || c == '\\') {
    state_ = State::file_host;
    return true;
  }
  if (base_ != nullptr && base_->scheme_ == "file") {
    url_.host_kind_ = base_->host_kind_;
    url_.host_ = base_->host_;
    if (!starts_with_windows_drive_letter(
            std::u32string_view(input_).substr(static_cast<std::size_t>(pointer_))) &&
        !base_->path_.empty() && is_normalized_windows_drive_letter(base_->path_[0])) {
      url_.path_.push_back(base_->path_[0]);
    }
  }
  state_ = State::path;
  --pointer_;
  return true;
}

// https://url.whatwg.org/#file-host-state
bool Parser::file_host_state(char32_t c) {
  if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
    --pointer_;
    if (is_windows_drive_letter(buffer_)) {
      // The Windows drive letter quirk: "file://C:/" is a path, and the buffer becomes its first
      // segment in the path state.
      segment_ = utf8_encode(buffer_);
      buffer_.clear();
      state_ = State::path;
    } else if (buffer_.empty()) {
      set_empty_host();
      state_ = State::path_start;
    } else {
      auto host = parse_host_code_points(buffer_, false);
      if (!host) return false;
      if (host->kind == HostKind::domain && host->text == "localhost") {
        set_empty_host();
      } else {
        set_host(std::move(*host));
      }
      buffer_.clear();
      state_ = State::path_start;
    }
  } else {
    buffer_ += c;
  }
  return true;
}

// https://url.whatwg.org/#path-start-state
bool Parser::path_start_state(char32_t c) {
  if (special()) {
    state_ = State::path;
    if (c != '/' && c != '\\') --pointer_;
  } else if (c == '?') {
    url_.query_ = std::string();
    state_ = State::query;
  } else if (c == '#') {
    url_.fragment_ = std::string();
    state_ = State::fragment;
  } else if (c != kEof) {
    state_ = State::path;
    if (c != '/') --pointer_;
  }
  return true;
}

// https://url.whatwg.org/#path-state
bool Parser::path_state(char32_t c) {
  const bool slash = c == '/' || (special() && c == '\\');
  if (c == kEof || slash || c == '?' || c == '#') {
    if (is_double_dot_segment(segment_)) {
      shorten_path();
      if (!slash) url_.path_.emplace_back();
    } else if (is_single_dot_segment(segment_) && !slash) {
      url_.path_.emplace_back();
    } else if (!is_single_dot_segment(segment_)) {
      if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(segment_)) {
        segment_[1] = ':';
      }
      url_.path_.push_back(segment_);
    }
    segment_.clear();
    if (c == '?') {
      url_.query_ = std::string();
      state_ = State::query;
    } else if (c == '#') {
      url_.fragment_ = std::string();
      state_ = State::fragment;
    }
  } else {
    percent_encode(segment_, c, EncodeSet::path);
  }
  return true;
}

// https://url.whatwg.org/#cannot-be-a-base-url-path-state (the opaque path state)
bool Parser::opaque_path_state(char32_t c) {
  if (c == '?' || c == '#') {
    // Spaces that end an opaque path are dropped, as they would be were the query and fragment
    // absent, so that the serialization parses back to the same URL.
    while (!url_.opaque_.empty() && url_.opaque_.back() == ' ') url_.opaque_.pop_back();
    if (c == '?') {
      url_.query_ = std::string();
      state_ = State::query;
    } else {
      url_.fragment_ = std::string();
      state_ = State::fragment;
    }
  } else if (c != kEof) {
    percent_encode(url_.opaque_, c, EncodeSet::c0_control);
  }
  return true;
}

// https://url.whatwg.org/#query-state
bool Parser::query_state(char32_t c) {
  if (c == '#') {
    url_.fragment_ = std::string();
    state_ = State::fragment;
  } else if (c != kEof) {
    percent_encode(*url_.query_, c, special() ? EncodeSet::special_query : EncodeSet::query);
  }
  return true;
}

// https://url.whatwg.org/#fragment-state
bool Parser::fragment_state(char32_t c) {
  if (c != kEof) percent_encode(*url_.fragment_, c, EncodeSet::fragment);
  return true;
}

std::optional<Url> parse(std::string_view input, const Url* base) {
  return Parser(preprocess(input), base).run();
}

// https://url.whatwg.org/#is-special
bool Url::special() const {
  return is_special_scheme(scheme_);
}

// https://url.whatwg.org/#url-path-serializer
std::string Url::path_string() const {
  if (opaque_path_) return opaque_;
  std::string out;
  for (const auto& segment : path_) {
    out += '/';
    out += segment;
  }
  return out;
}

// https://url.whatwg.org/#concept-url-serializer
std::string Url::serialize(bool exclude_credentials, bool exclude_fragment) const {
  std::string out = scheme_ + ":";
  if (host_kind_ != HostKind::none) {
    out += "//";
    if (!exclude_credentials && has_credentials()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += host_;
    if (port_) out += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // Keeps "web+demo:/.//not-a-host/" from reading back as a host.
    out += "/.";
  }
  out += path_string();
  if (query_) out += "?" + *query_;
  if (!exclude_fragment && fragment_) out += "#" + *fragment_;
  return out;
}

// https://url.whatwg.org/#dom-url-href
std::string Url::href() const {
  return serialize(false, false);
}

std::string Url::href_for_referrer() const {
  return serialize(true, true);
}

// https://url.whatwg.org/#dom-url-origin
std::string Url::origin() const {
  if (scheme_ == "blob") {
    const auto path_url = parse(path_string());
    if (path_url && (path_url->scheme_ == "http" || path_url->scheme_ == "https")) {
      return path_url->origin();
    }
    return "null";
  }
  if (scheme_ == "ftp" || scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" ||
      scheme_ == "wss") {
    std::string out = scheme_ + "://" + host_;
    if (port_) {
      // Two appends: GCC 12 at -O3 warns falsely (-Wrestrict) on ":" + std::string here.
      out += ':';
      out += std::to_string(*port_);
    }
    return out;
  }
  return "null";
}

// https://url.whatwg.org/#dom-url-protocol
std::string Url::protocol() const {
  return scheme_ + ":";
}
// https://url.whatwg.org/#dom-url-username
std::string Url::username() const {
  return username_;
}
// https://url.whatwg.org/#dom-url-password
std::string Url::password() const {
  return password_;
}

// https://url.whatwg.org/#dom-url-host
std::string Url::host() const {
  if (host_kind_ == HostKind::none) return {};
  if (!port_) return host_;
  return host_ + ":" + std::to_string(*port_);
}

// https://url.whatwg.org/#dom-url-hostname
std::string Url::hostname() const {
  return host_;
}
// https://url.whatwg.org/#dom-url-port
std::string Url::port() const {
  return port_ ? std::to_string(*port_) : std::string();
}
// https://url.whatwg.org/#dom-url-pathname
std::string Url::pathname() const {
  return path_string();
}

// https://url.whatwg.org/#dom-url-search
std::string Url::search() const {
  if (!query_ || query_->empty()) return {};
  return "?" + *query_;
}

// https://url.whatwg.org/#dom-url-hash
std::string Url::hash() const {
  if (!fragment_ || fragment_->empty()) return {};
  return "#" + *fragment_;
}

std::optional<std::uint16_t> Url::effective_port() const {
  if (port_) return port_;
  return default_port(scheme_);
}

std::string Url::request_target() const {
  std::string out = path_string();
  if (query_) out += "?" + *query_;
  return out;
}

}  // namespace keelpost::url
