#include "cli/args.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keelpost::args {
namespace {

using Kind = ParseResult::Kind;

std::vector<std::string> words(std::initializer_list<const char*> rest,
                               const char* name = "keelpost") {
  std::vector<std::string> all{name};
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

ParseResult plain(const std::vector<std::string>& w) {
  return parse(w, false, false);
}

// A command line as a failure names it: its words, each in quotes.
std::string label(const std::vector<std::string>& w) {
  std::string text;
  for (const std::string& word : w) text += (text.empty() ? "'" : " '") + word + "'";
  return text.empty() ? "(no words)" : text;
}

const std::string kHelp =
    "Orvane Appserver update tool\n"
    "\n"
    "Usage: keelpost [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -u, --update...  Update appserver\n"
    "  -h, --help       Print help\n"
    "  -V, --version    Print version\n";

TEST(ArgsCount, CountsEveryOccurrenceOfTheUpdateFlag) {
  struct Case {
    std::vector<std::string> words;
    int update;
  } cases[] = {
      {words({}), 0},
      {words({"-u"}), 1},
      {words({"--update"}), 1},
      {words({"-u", "-u"}), 2},
      {words({"-uu"}), 2},
      {words({"--update", "--update"}), 2},
      {words({"-uuu", "--update", "--"}), 4},
  };
  for (const auto& c : cases) {
    const ParseResult result = plain(c.words);
    EXPECT_EQ(result.kind, Kind::Run) << label(c.words);
    EXPECT_EQ(result.args.update, c.update) << label(c.words);
  }
}

TEST(ArgsCount, SaturatesAt255) {
  std::vector<std::string> many{"keelpost"};
  many.insert(many.end(), 300, "-u");
  many.push_back(std::string(300, 'u').insert(0, "-"));
  const ParseResult result = plain(many);
  ASSERT_EQ(result.kind, Kind::Run);
  EXPECT_EQ(result.args.update, 255);
}

TEST(ArgsHelpVersion, HelpAndVersionTexts) {
  for (const char* flag : {"-h", "--help", "-uh"}) {
    const ParseResult result = plain(words({flag}));
    EXPECT_EQ(result.kind, Kind::Help) << flag;
    EXPECT_EQ(result.text, kHelp) << flag;
  }
  for (const char* flag : {"-V", "--version", "-uV"}) {
    const ParseResult result = plain(words({flag}, "/opt/tools/renamed.exe"));
    EXPECT_EQ(result.kind, Kind::Version) << flag;
    EXPECT_EQ(result.text, "keelpost 0.1.0\n") << flag;
  }
}

TEST(ArgsHelpVersion, UsageNamesTheInvokedProgram) {
  const ParseResult result = plain(words({"--help"}, "C/tools/keelpost.exe"));
  EXPECT_NE(result.text.find("\nUsage: keelpost.exe [OPTIONS]\n"), std::string::npos);
}

std::string frame(const std::string& line, const std::string& usage, const char* tip = nullptr) {
  std::string text = "error: " + line + "\n";
  if (tip) text += std::string("\n  tip: a similar argument exists: '") + tip + "'\n";
  return text + "\nUsage: " + usage + "\n\nFor more information, try '--help'.\n";
}

// A command line and the error frame it must give.
struct ErrorCase {
  std::vector<std::string> words;
  std::string expected;
};

void expect_error_frames(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    const ParseResult result = plain(c.words);
    EXPECT_EQ(result.kind, Kind::Error) << label(c.words);
    EXPECT_EQ(result.text, c.expected) << label(c.words);
  }
}

TEST(ArgsErrors, ErrorFrames) {
  expect_error_frames({
      {words({"--update=1"}, "C:/x/keelpost.exe"),
       frame("unexpected value '1' for '--update...' found; no more were expected",
             "keelpost.exe --update...")},
      {words({"--update", "1"}), frame("unexpected argument '1' found", "keelpost [OPTIONS]")},
      {words({"--updat"}),
       frame("unexpected argument '--updat' found", "keelpost --update...", "--update")},
      {words({"--foo", "--help"}),
       frame("unexpected argument '--foo' found", "keelpost [OPTIONS]")},
      {words({"-u", "--foo"}), frame("unexpected argument '--foo' found", "keelpost --update...")},
      {words({"--verison"}),
       frame("unexpected argument '--verison' found", "keelpost --version", "--version")},
      {words({"--hlep"}), frame("unexpected argument '--hlep' found", "keelpost --help", "--help")},
      {words({"-x"}), frame("unexpected argument '-x' found", "keelpost [OPTIONS]")},
      {words({"-uxh"}), frame("unexpected argument '-x' found", "keelpost [OPTIONS]")},
      {words({"-\xC3\xA9"}), frame("unexpected argument '-\xC3\xA9' found", "keelpost [OPTIONS]")},
      // A cut sequence is named whole, and nothing after it.
      {words({"-u\xE2\x82x"}),
       frame("unexpected argument '-\xE2\x82' found", "keelpost [OPTIONS]")},
      {words({"-"}), frame("unexpected argument '-' found", "keelpost [OPTIONS]")},
      {words({"--", "-u"}), frame("unexpected argument '-u' found", "keelpost [OPTIONS]")},
      {words({"--", "--help"}), frame("unexpected argument '--help' found", "keelpost [OPTIONS]")},
      {words({"update"}), frame("unexpected argument 'update' found", "keelpost [OPTIONS]")},
  });
}

TEST(ArgsErrors, UsageAfterALongOptionListsTheOptionsGivenAndTheOneInQuestion) {
  expect_error_frames({
      {words({"--vers"}),
       frame("unexpected argument '--vers' found", "keelpost --version", "--version")},
      {words({"--hel"}), frame("unexpected argument '--hel' found", "keelpost --help", "--help")},
      {words({"-u", "--vers"}),
       frame("unexpected argument '--vers' found", "keelpost --update... --version", "--version")},
      {words({"-uu", "--update", "--hel"}),
       frame("unexpected argument '--hel' found", "keelpost --update... --help", "--help")},
      // The flag given and the one suggested are the same: named once.
      {words({"-u", "--updat"}),
       frame("unexpected argument '--updat' found", "keelpost --update...", "--update")},
      {words({"--update", "--update=x"}),
       frame("unexpected value 'x' for '--update...' found; no more were expected",
             "keelpost --update...")},
      {words({"--help=1"}),
       frame("unexpected value '1' for '--help' found; no more were expected", "keelpost --help")},
      {words({"-u", "--version="}),
       frame("unexpected value '' for '--version' found; no more were expected",
             "keelpost --update... --version")},
      // Only a long option lists them; a word after "--" is no option.
      {words({"-u", "-x"}), frame("unexpected argument '-x' found", "keelpost [OPTIONS]")},
      {words({"-u", "--", "--vers"}),
       frame("unexpected argument '--vers' found", "keelpost [OPTIONS]")},
  });
}

TEST(ArgsErrors, FirstDecidingWordWins) {
  EXPECT_EQ(plain(words({"--help", "--foo"})).kind, Kind::Help);
  EXPECT_EQ(plain(words({"-V", "--help"})).kind, Kind::Version);
  EXPECT_EQ(plain(words({"-u", "-u", "--help", "bogus"})).kind, Kind::Help);
  EXPECT_EQ(plain(words({"bogus", "--version"})).kind, Kind::Error);
}

TEST(ArgsColour, StylesOnlyTheStreamThatTakesColour) {
  const ParseResult help = parse(words({"-h"}), true, false);
  EXPECT_EQ(help.text,
            "Orvane Appserver update tool\n\n"
            "\x1b[1m\x1b[4mUsage:\x1b[0m \x1b[1mkeelpost\x1b[0m [OPTIONS]\n\n"
            "\x1b[1m\x1b[4mOptions:\x1b[0m\n"
            "  \x1b[1m-u\x1b[0m, \x1b[1m--update...\x1b[0m  Update appserver\n"
            "  \x1b[1m-h\x1b[0m, \x1b[1m--help\x1b[0m       Print help\n"
            "  \x1b[1m-V\x1b[0m, \x1b[1m--version\x1b[0m    Print version\n");
  EXPECT_EQ(parse(words({"-h"}), false, true).text, kHelp);

  const ParseResult error = parse(words({"--updat"}), false, true);
  EXPECT_EQ(error.text,
            "\x1b[1m\x1b[31merror:\x1b[0m unexpected argument '\x1b[33m--updat\x1b[0m' found\n\n"
            "  \x1b[32mtip:\x1b[0m a similar argument exists: '\x1b[32m--update\x1b[0m'\n\n"
            "\x1b[1m\x1b[4mUsage:\x1b[0m \x1b[1mkeelpost\x1b[0m \x1b[1m--update...\x1b[0m\n\n"
            "For more information, try '\x1b[1m--help\x1b[0m'.\n");
  EXPECT_EQ(parse(words({"--updat"}), true, false).text,
            frame("unexpected argument '--updat' found", "keelpost --update...", "--update"));
}

TEST(ArgsNames, InvokedNameIsTheFinalComponent) {
  struct Case {
    std::vector<std::string> words;
    const char* expected;
  } cases[] = {
      {{}, "keelpost"},
      {{""}, "keelpost"},
      {{"/"}, "keelpost"},
      {{"keelpost"}, "keelpost"},
      {{"./bin/kp"}, "kp"},
      {{"/usr/local/bin/keelpost.exe"}, "keelpost.exe"},
      {{"bin/kp/"}, "kp"},
      {{"bin/kp/."}, "kp"},
      {{"bin/.."}, "keelpost"},
      {{"/tmp/k\xFF"}, "keelpost"},
      {{"/tmp/k\xC3\xA9"}, "k\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(invoked_name(c.words), c.expected) << label(c.words);
}

TEST(ArgsNames, JaroSimilarity) {
  EXPECT_NEAR(jaro("MARTHA", "MARHTA"), 0.944444, 1e-6);
  EXPECT_NEAR(jaro("DIXON", "DICKSONX"), 0.766667, 1e-6);
  EXPECT_NEAR(jaro("updat", "update"), 0.944444, 1e-6);
  EXPECT_DOUBLE_EQ(jaro("", ""), 1.0);
  EXPECT_DOUBLE_EQ(jaro("abc", ""), 0.0);
  EXPECT_DOUBLE_EQ(jaro("abc", "xyz"), 0.0);
  EXPECT_LT(jaro("foo", "update"), 0.7);
}

}  // namespace
}  // namespace keelpost::args
