// libFuzzer target for the command-line parser: no command line may crash it, every outcome has
// its frame, a run is only ever the update flag in its accepted forms, and the styled text is
// the plain text with colour added.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.hpp"
#include "text/utf8.hpp"

namespace {

using keelpost::args::ParseResult;

[[noreturn]] void fail(const char* what, const std::vector<std::string>& words,
                       const std::string& text) {
  std::fprintf(stderr, "%s\n  words:", what);
  for (const std::string& word : words) std::fprintf(stderr, " \"%s\"", word.c_str());
  std::fprintf(stderr, "\n  text: \"%s\"\n", text.c_str());
  std::abort();
}

// Words that steer the parser into each of its branches; the rest is random bytes.
constexpr std::string_view kTokens[] = {"-u",        "--update",   "-uu",     "-h",       "--help",
                                        "-V",        "--version",  "--",      "-",        "",
                                        "--update=", "--update=1", "--updat", "--help=x", "-uh",
                                        "-uV",       "-ux",        "--vers",  "u"};

// The forms a run accepts: the long flag, or a cluster of the short one.
bool update_flag(std::string_view word, unsigned& count) {
  if (word == "--update") {
    ++count;
    return true;
  }
  if (word.size() < 2 || word[0] != '-' || word.find_first_not_of('u', 1) != word.npos)
    return false;
  count += static_cast<unsigned>(word.size() - 1);
  return true;
}

// The text without its colour sequences (ESC [ ... m).
std::string without_colour(std::string_view text) {
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      const std::size_t end = text.find('m', i);
      if (end != text.npos) {
        i = end;
        continue;
      }
    }
    plain += text[i];
  }
  return plain;
}

void check(const std::vector<std::string>& words) {
  const ParseResult plain = keelpost::args::parse(words, false, false);
  const ParseResult styled = keelpost::args::parse(words, true, true);
  const std::string& text = plain.text;

  const bool escape_in_words = std::any_of(
      words.begin(), words.end(), [](const std::string& w) { return w.find('\x1b') != w.npos; });
  if (styled.kind != plain.kind || styled.args.update != plain.args.update)
    fail("colour changes the outcome", words, text);
  if (!escape_in_words) {
    if (text.find('\x1b') != text.npos) fail("plain text holds an escape", words, text);
    if (without_colour(styled.text) != text)
      fail("styled text is not the plain text with colour", words, styled.text);
  }

  const std::string name = keelpost::args::invoked_name(words);
  if (name.empty() || name.find('/') != name.npos || !keelpost::utf8::valid(name))
    fail("unusable invoked name", words, name);

  switch (plain.kind) {
    case ParseResult::Kind::Run: {
      unsigned count = 0;
      bool ended = false;  // after "--" no word may follow
      for (std::size_t i = 1; i < words.size(); ++i) {
        if (ended) fail("a word after -- was accepted", words, text);
        if (words[i] == "--") {
          ended = true;
        } else if (!update_flag(words[i], count)) {
          fail("a run accepted a word that is not the update flag", words, text);
        }
      }
      if (!text.empty()) fail("a run with output", words, text);
      if (plain.args.update != std::min(count, 255u)) fail("wrong update count", words, text);
      break;
    }
    case ParseResult::Kind::Help:
      if (!text.starts_with("Orvane Appserver update tool\n\nUsage: " + name + " [OPTIONS]\n"))
        fail("help without its frame", words, text);
      break;
    case ParseResult::Kind::Version:
      if (text != "keelpost " KEELPOST_VERSION "\n") fail("version without its text", words, text);
      break;
    case ParseResult::Kind::Error:
      if (!text.starts_with("error: ") || text.find("\n\nUsage: " + name + " ") == text.npos ||
          !text.ends_with("\n\nFor more information, try '--help'.\n"))
        fail("error without its frame", words, text);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  std::vector<std::string> words;
  if (provider.ConsumeBool()) words.push_back(provider.ConsumeRandomLengthString(64));
  const std::size_t count = provider.ConsumeIntegralInRange<std::size_t>(0, 12);
  for (std::size_t i = 0; i < count && (i == 0 || provider.remaining_bytes() > 0); ++i) {
    if (words.empty()) words.push_back("keelpost");
    const std::uint8_t pick = provider.ConsumeIntegral<std::uint8_t>();
    if (pick < std::size(kTokens)) {
      words.emplace_back(kTokens[pick]);
    } else if (pick == std::size(kTokens)) {
      words.push_back("-" + std::string(200, 'u'));  // two of them reach the count's limit
    } else {
      words.push_back(provider.ConsumeRandomLengthString(256));
    }
  }
  check(words);

  // The similarity behind the suggestions: a fraction, and 1 for a text and itself.
  const std::string a = provider.ConsumeRandomLengthString(128);
  const std::string b = provider.ConsumeRemainingBytesAsString();
  const double similarity = keelpost::args::jaro(a, b);
  if (!(similarity >= 0.0 && similarity <= 1.0)) fail("similarity out of range", {a, b}, "");
  if (!a.empty() && keelpost::args::jaro(a, a) != 1.0) fail("a text unlike itself", {a}, "");
  return 0;
}
