// The URL Standard's published conformance cases: urltestdata.json, kept in tests/data (its
// README there says where it comes from), one test per case.
#include "url/url.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using keelpost::url::parse;
using keelpost::url::Url;

// Where domain-to-ASCII is not UTS #46 (Windows without the system's ICU), IDNA2003 maps the
// deviation character "ß" to "ss", and the cases that keep it cannot pass.
constexpr const char* kSharpSNeedsUts46 =
    "IdnToAscii stands in for the system's ICU here, and its IDNA2003 maps \"\xC3\x9F\" to \"ss\"";

struct ConformanceCase {
  std::size_t index = 0;  // position in the file, to find the entry again
  std::string input;
  std::optional<std::string> base;
  bool failure = false;
  std::map<std::string, std::string> expected;  // getter name -> value
  std::string problem;          // why the entry cannot be run, when it cannot: a failure
  bool about_the_file = false;  // the problem is the whole file's
};

std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  const auto member = object.find(key);
  if (member == object.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

std::vector<ConformanceCase> load_conformance_cases() {
  // CTest lists the cases, then runs each as this program filtered to that one. Listed, data
  // that cannot be used shows as a case of its own; run, the program fails whatever the filter,
  // since a filter that matches nothing would pass.
  const auto unusable = [](const char* why) {
    std::fprintf(stderr, "url_conformance_test: %s: %s\n", why, KEELPOST_URL_TEST_DATA);
    if (!GTEST_FLAG_GET(list_tests)) std::exit(1);
    ConformanceCase c;
    c.problem = why;
    c.about_the_file = true;
    return std::vector<ConformanceCase>{c};
  };
  std::ifstream file(KEELPOST_URL_TEST_DATA, std::ios::binary);
  if (!file) return unusable("conformance data cannot be opened");
  std::ostringstream text;
  if (!(text << file.rdbuf())) return unusable("conformance data cannot be read");
  const auto entries = nlohmann::json::parse(text.str(), nullptr, false);
  if (!entries.is_array()) return unusable("conformance data is not a JSON array");
  std::vector<ConformanceCase> cases;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const nlohmann::json& entry = entries[i];
    if (entry.is_string()) continue;  // a comment
    ConformanceCase c;
    c.index = i;
    const auto input = entry.is_object() ? string_member(entry, "input") : std::nullopt;
    if (!input) c.problem = "entry without an input";
    c.input = input.value_or("");
    c.base = string_member(entry, "base");
    if (const auto failure = entry.find("failure"); failure != entry.end()) {
      c.failure = failure->is_boolean() && failure->get<bool>();
    }
    for (const char* key : {"href", "origin", "protocol", "username", "password", "host",
                            "hostname", "port", "pathname", "search", "hash"}) {
      if (auto value = string_member(entry, key)) c.expected[key] = std::move(*value);
    }
    cases.push_back(std::move(c));
  }
  if (cases.empty()) return unusable("conformance data holds no case");
  return cases;
}

void PrintTo(const ConformanceCase& c, std::ostream* os) {
  *os << "entry " << c.index << " input \"" << c.input << "\"";
}

// The conformance inputs whose expected result keeps a "ß" (see kSharpSNeedsUts46).
bool needs_sharp_s_kept(const ConformanceCase& c) {
  return c.input == "https://fa\xC3\x9F.ExAmPlE/";
}

class Conformance : public ::testing::TestWithParam<ConformanceCase> {};

TEST_P(Conformance, MatchesPublishedResult) {
  const ConformanceCase& c = GetParam();
  if (!c.problem.empty()) FAIL() << c.problem;
  if (!keelpost::url::domain_to_ascii_is_uts46() && needs_sharp_s_kept(c)) {
    GTEST_SKIP() << kSharpSNeedsUts46;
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
                           if (info.param.about_the_file) return std::string("data_file");
                           return "entry_" + std::to_string(info.param.index);
                         });

}  // namespace
