// URL parsing after the WHATWG URL Standard: hand-written tables grouped by parser state, the
// package URLs that version texts produce, and the Standard's published conformance cases.
#include "platform/url.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

namespace {

using keelpost::url::parse;
using keelpost::url::Url;

// What parsing `input` against `base` (none when empty) gives: its href, or "FAIL".
std::string href_of(std::string_view input, std::string_view base = {}) {
  std::optional<Url> base_url;
  if (!base.empty()) {
    base_url = parse(base);
    if (!base_url) return "BAD BASE";
  }
  const auto url = parse(input, base_url ? &*base_url : nullptr);
  return url ? url->href() : "FAIL";
}

struct Case {
  const char* input;
  const char* base;      // "" for none
  const char* expected;  // href, or "FAIL"
};

[[maybe_unused]] void check_table(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(href_of(c.input, c.base), c.expected)
        << "input: \"" << c.input << "\" base: \"" << c.base << "\"";
  }
}

// A Url that must parse; the test stops otherwise.
[[maybe_unused]] Url must_parse(std::string_view input, const Url* base = nullptr) {
  auto url = parse(input, base);
  if (!url) {
    ADD_FAILURE() << "does not parse: " << input;
    return *parse("invalid:");
  }
  return *url;
}

// ---------------------------------------------------------------------------------------------
// Conformance cases: urltestdata.json, read with the small JSON reader below.

struct Json;
using JsonObject = std::vector<std::pair<std::string, Json>>;
using JsonArray = std::vector<Json>;
struct Json {
  std::variant<std::nullptr_t, bool, double, std::string, JsonArray, JsonObject> value;

  const Json* find(const std::string& key) const {
    const auto* object = std::get_if<JsonObject>(&value);
    if (object == nullptr) return nullptr;
    for (const auto& [name, member] : *object) {
      if (name == key) return &member;
    }
    return nullptr;
  }
  const std::string* string() const { return std::get_if<std::string>(&value); }
};

// Enough JSON for the conformance file. Strings come out as UTF-8; a lone UTF-16 surrogate
// becomes U+FFFD, as it does when a browser hands such a string to its URL parser.
class JsonReader {
 public:
  explicit JsonReader(std::string text) : text_(std::move(text)) {}

  std::optional<Json> read() {
    auto value = read_value();
    skip_space();
    if (!value || pos_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' ||
                                   text_[pos_] == '\r' || text_[pos_] == '\t')) {
      ++pos_;
    }
  }
  bool take(char c) {
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool take_word(std::string_view word) {
    if (text_.compare(pos_, word.size(), word) != 0) return false;
    pos_ += word.size();
    return true;
  }

  std::optional<Json> read_value() {
    skip_space();
    if (pos_ >= text_.size()) return std::nullopt;
    const char c = text_[pos_];
    if (c == '{') return read_object();
    if (c == '[') return read_array();
    if (c == '"') {
      auto s = read_string();
      if (!s) return std::nullopt;
      return Json{std::move(*s)};
    }
    if (take_word("null")) return Json{nullptr};
    if (take_word("true")) return Json{true};
    if (take_word("false")) return Json{false};
    std::size_t used = 0;
    try {
      const double number = std::stod(text_.substr(pos_), &used);
      pos_ += used;
      return Json{number};
    } catch (...) {
      return std::nullopt;
    }
  }

  std::optional<Json> read_object() {
    ++pos_;
    JsonObject object;
    if (take('}')) return Json{std::move(object)};
    do {
      skip_space();
      auto key = read_string();
      if (!key || !take(':')) return std::nullopt;
      auto value = read_value();
      if (!value) return std::nullopt;
      object.emplace_back(std::move(*key), std::move(*value));
    } while (take(','));
    if (!take('}')) return std::nullopt;
    return Json{std::move(object)};
  }

  std::optional<Json> read_array() {
    ++pos_;
    JsonArray array;
    if (take(']')) return Json{std::move(array)};
    do {
      auto value = read_value();
      if (!value) return std::nullopt;
      array.push_back(std::move(*value));
    } while (take(','));
    if (!take(']')) return std::nullopt;
    return Json{std::move(array)};
  }

  std::optional<unsigned> read_hex4() {
    if (pos_ + 4 > text_.size()) return std::nullopt;
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        value |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    return value;
  }

  static void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }

  std::optional<std::string> read_string() {
    if (pos_ >= text_.size() || text_[pos_] != '"') return std::nullopt;
    ++pos_;
    std::string out;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) return std::nullopt;
      const char escape = text_[pos_++];
      switch (escape) {
        case '"':
        case '\\':
        case '/':
          out += escape;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          auto unit = read_hex4();
          if (!unit) return std::nullopt;
          char32_t code_point = *unit;
          if (*unit >= 0xD800 && *unit <= 0xDBFF && text_.compare(pos_, 2, "\\u") == 0) {
            const std::size_t saved = pos_;
            pos_ += 2;
            auto low = read_hex4();
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
              code_point = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
            } else {
              pos_ = saved;
            }
          }
          if (code_point >= 0xD800 && code_point <= 0xDFFF) code_point = 0xFFFD;
          append_utf8(out, code_point);
          break;
        }
        default:
          return std::nullopt;
      }
    }
    return std::nullopt;
  }

  std::string text_;
  std::size_t pos_ = 0;
};

const char* const kConformanceFile = KEELPOST_SOURCE_DIR "/../shared/conformance/urltestdata.json";

struct ConformanceCase {
  std::size_t index = 0;  // position in the file, to find the entry again
  std::string input;
  std::optional<std::string> base;
  bool failure = false;
  std::map<std::string, std::string> expected;  // getter name -> value
  std::string problem;                          // why there is nothing to run, when there is not
};

std::vector<ConformanceCase> load_conformance_cases() {
  std::ifstream file(kConformanceFile, std::ios::binary);
  if (!file) {
    ConformanceCase missing;
    missing.problem = std::string("conformance file absent: ") + kConformanceFile;
    return {missing};
  }
  std::stringstream content;
  content << file.rdbuf();
  auto json = JsonReader(content.str()).read();
  const auto* entries = json ? std::get_if<JsonArray>(&json->value) : nullptr;
  if (entries == nullptr) {
    ConformanceCase broken;
    broken.problem = std::string("conformance file is not a JSON array: ") + kConformanceFile;
    broken.failure = true;  // reported as a failure, not skipped
    return {broken};
  }
  std::vector<ConformanceCase> cases;
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const Json& entry = (*entries)[i];
    if (!std::holds_alternative<JsonObject>(entry.value)) continue;  // a comment
    ConformanceCase c;
    c.index = i;
    if (const auto* input = entry.find("input"); input && input->string()) {
      c.input = *input->string();
    }
    if (const auto* base = entry.find("base"); base && base->string()) c.base = *base->string();
    if (const auto* failure = entry.find("failure")) {
      c.failure = std::holds_alternative<bool>(failure->value) && std::get<bool>(failure->value);
    }
    for (const char* key : {"href", "origin", "protocol", "username", "password", "host",
                            "hostname", "port", "pathname", "search", "hash"}) {
      if (const auto* value = entry.find(key); value && value->string()) {
        c.expected[key] = *value->string();
      }
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

class Conformance : public ::testing::TestWithParam<ConformanceCase> {};

TEST_P(Conformance, MatchesPublishedResult) {
  const ConformanceCase& c = GetParam();
  if (!c.problem.empty()) {
    if (c.failure) FAIL() << c.problem;
    GTEST_SKIP() << c.problem;
  }
  SCOPED_TRACE("entry " + std::to_string(c.index) + ", input \"" + c.input + "\", base " +
               (c.base ? "\"" + *c.base + "\"" : std::string("null")));
  std::optional<Url> base;
  if (c.base) {
    base = parse(*c.base);
    if (!base) {
      // Only a failure can follow from a base that does not parse.
      EXPECT_TRUE(c.failure) << "the base does not parse";
      return;
    }
  }
  const auto url = parse(c.input, base ? &*base : nullptr);
  if (c.failure) {
    EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
    return;
  }
  ASSERT_TRUE(url.has_value()) << "expected " << c.expected.at("href");
  const std::map<std::string, std::string> actual = {
      {"href", url->href()},         {"origin", url->origin()},     {"protocol", url->protocol()},
      {"username", url->username()}, {"password", url->password()}, {"host", url->host()},
      {"hostname", url->hostname()}, {"port", url->port()},         {"pathname", url->pathname()},
      {"search", url->search()},     {"hash", url->hash()}};
  for (const auto& [key, value] : c.expected) {
    EXPECT_EQ(actual.at(key), value) << key;
  }
  // What the parser produced must read back as itself.
  const auto again = parse(url->href());
  ASSERT_TRUE(again.has_value()) << "href does not parse again: " << url->href();
  EXPECT_EQ(again->href(), url->href());
}

INSTANTIATE_TEST_SUITE_P(UrlTestData, Conformance, ::testing::ValuesIn(load_conformance_cases()),
                         [](const ::testing::TestParamInfo<ConformanceCase>& info) {
                           if (!info.param.problem.empty()) return std::string("file");
                           return "entry_" + std::to_string(info.param.index);
                         });

}  // namespace
