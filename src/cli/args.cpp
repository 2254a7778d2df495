#include "cli/args.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "text/utf8.hpp"

namespace keelpost::args {
namespace {

constexpr std::string_view kCommandName = "keelpost";
constexpr std::string_view kVersion = KEELPOST_VERSION;
constexpr std::string_view kAbout = "Orvane Appserver update tool";

// The options, each named once: the help rows, the usage lines, the suggestions and the parser
// all read them from here.
enum class Action { Count, Help, Version };
struct Option {
  char short_name;
  std::string_view long_name;  // without its dashes
  std::string_view usage;      // how help rows and usage lines name it
  std::string_view help;
  Action action;
};
constexpr Option kOptions[] = {
    {'u', "update", "--update...", "Update appserver", Action::Count},
    {'h', "help", "--help", "Print help", Action::Help},
    {'V', "version", "--version", "Print version", Action::Version},
};
constexpr const Option& kUpdate = kOptions[0];
constexpr const Option& kHelp = kOptions[1];

const Option* by_long_name(std::string_view name) {
  for (const Option& option : kOptions) {
    if (option.long_name == name) return &option;
  }
  return nullptr;
}

const Option* by_short_name(char name) {
  for (const Option& option : kOptions) {
    if (option.short_name == name) return &option;
  }
  return nullptr;
}

// Text styles for a colour terminal; without colour every piece is plain.
struct Style {
  bool on;
  std::string wrap(std::string_view codes, std::string_view text) const {
    if (!on) return std::string(text);
    return std::string(codes) + std::string(text) + "\x1b[0m";
  }
  std::string header(std::string_view t) const { return wrap("\x1b[1m\x1b[4m", t); }
  std::string literal(std::string_view t) const { return wrap("\x1b[1m", t); }
  std::string error(std::string_view t) const { return wrap("\x1b[1m\x1b[31m", t); }
  std::string invalid(std::string_view t) const { return wrap("\x1b[33m", t); }
  std::string valid(std::string_view t) const { return wrap("\x1b[32m", t); }
};

// "Usage: " and the program name, then the options listed, or the placeholder for them all.
std::string usage_line(const Style& style, std::string_view name,
                       const std::vector<std::string_view>& options) {
  std::string text = style.header("Usage:");
  text += ' ';
  text += style.literal(name);
  if (options.empty()) text += " [OPTIONS]";
  for (std::string_view option : options) {
    text += ' ';
    text += style.literal(option);
  }
  text += '\n';
  return text;
}

std::string help_text(const Style& style, std::string_view name) {
  std::string text(kAbout);
  text += "\n\n";
  text += usage_line(style, name, {});
  text += '\n';
  text += style.header("Options:") + "\n";
  // The help texts line up two columns after the longest long name.
  std::size_t widest = 0;
  for (const Option& option : kOptions) widest = std::max(widest, option.usage.size());
  for (const Option& option : kOptions) {
    const std::string padding(widest - option.usage.size() + 2, ' ');
    text += "  " + style.literal(std::string{'-', option.short_name}) + ", " +
            style.literal(option.usage) + padding + std::string(option.help) + "\n";
  }
  return text;
}

struct Rejection {
  std::string line;                // the error line, styled
  std::optional<std::string> tip;  // suggested long option, with its dashes
  bool long_option = false;        // the usage line then lists the options in use
  // The option the usage line adds to those given: the flag that was given a value, or the
  // suggested one.
  std::optional<std::string_view> in_usage;
};

std::string error_frame(const Style& style, std::string_view name, const Rejection& rejection,
                        bool update_given) {
  std::string text = style.error("error:") + " " + rejection.line + "\n";
  if (rejection.tip) {
    text += "\n  " + style.valid("tip:") + " a similar argument exists: '" +
            style.valid(*rejection.tip) + "'\n";
  }
  // After a long option, the usage names the options in play instead of the placeholder: those
  // given before it (only the update flag can be), then the one the error is about.
  std::vector<std::string_view> listed;
  if (rejection.long_option) {
    if (update_given) listed.push_back(kUpdate.usage);
    if (rejection.in_usage &&
        std::find(listed.begin(), listed.end(), *rejection.in_usage) == listed.end()) {
      listed.push_back(*rejection.in_usage);
    }
  }
  text += '\n';
  text += usage_line(style, name, listed);
  text += "\nFor more information, try '" + style.literal(kHelp.usage) + "'.\n";
  return text;
}

// The option whose long name is most like `name`, when one is like it at all.
const Option* suggestion(std::string_view name) {
  double best = 0.7;
  const Option* chosen = nullptr;
  for (const Option& candidate : kOptions) {
    const double similarity = jaro(name, candidate.long_name);
    if (similarity > best) {
      best = similarity;
      chosen = &candidate;
    }
  }
  return chosen;
}

Rejection unexpected_argument(const Style& style, std::string_view word) {
  Rejection rejection;
  rejection.line = "unexpected argument '" + style.invalid(word) + "' found";
  return rejection;
}

}  // namespace

double jaro(std::string_view a_text, std::string_view b_text) {
  auto decoded_or_bytes = [](std::string_view text) {
    if (auto decoded = utf8::decode(text)) return *decoded;
    return std::u32string(text.begin(), text.end());
  };
  const std::u32string a = decoded_or_bytes(a_text);
  const std::u32string b = decoded_or_bytes(b_text);
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  const std::size_t window = std::max<std::size_t>(std::max(a.size(), b.size()) / 2, 1) - 1;
  std::vector<bool> a_matched(a.size()), b_matched(b.size());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t from = i > window ? i - window : 0;
    const std::size_t to = std::min(b.size(), i + window + 1);
    for (std::size_t j = from; j < to; ++j) {
      if (!b_matched[j] && a[i] == b[j]) {
        a_matched[i] = b_matched[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  std::size_t half_transpositions = 0;
  for (std::size_t i = 0, j = 0; i < a.size(); ++i) {
    if (!a_matched[i]) continue;
    while (!b_matched[j]) ++j;
    if (a[i] != b[j]) ++half_transpositions;
    ++j;
  }
  const double m = static_cast<double>(matches);
  const double t = static_cast<double>(half_transpositions / 2);
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) + (m - t) / m) /
         3.0;
}

std::string invoked_name(const std::vector<std::string>& words) {
  if (words.empty()) return std::string(kCommandName);
  std::string_view path = words.front();
  // Trailing separators and "." components do not name anything.
  for (;;) {
    while (!path.empty() && is_path_separator(path.back())) path.remove_suffix(1);
    if (path == "." ||
        (path.size() >= 2 && path.back() == '.' && is_path_separator(path[path.size() - 2]))) {
      path.remove_suffix(1);
      continue;
    }
    break;
  }
  std::size_t start = path.size();
  while (start > 0 && !is_path_separator(path[start - 1])) --start;
  const std::string_view component = path.substr(start);
  if (component.empty() || component == ".." || !utf8::decode(component)) {
    return std::string(kCommandName);
  }
  return std::string(component);
}

namespace {

// One parse of a command line: the update flags counted so far, and the texts it may end with.
class Parser {
 public:
  Parser(const std::vector<std::string>& words, bool colour_stdout, bool colour_stderr)
      : words_(words),
        name_(invoked_name(words)),
        out_style_{colour_stdout},
        err_style_{colour_stderr} {}

  ParseResult run() {
    bool only_positionals = false;
    for (std::size_t i = 1; i < words_.size(); ++i) {
      const std::string_view word = words_[i];
      std::optional<ParseResult> done;
      if (only_positionals) return error(unexpected_argument(err_style_, word));
      if (word == "--") {
        only_positionals = true;
      } else if (word.starts_with("--")) {
        done = long_option(word);
      } else if (word.starts_with("-") && word.size() > 1) {
        done = short_cluster(word);
      } else {
        return error(unexpected_argument(err_style_, word));
      }
      if (done) return *done;
    }
    ParseResult result;
    result.args.update = static_cast<std::uint8_t>(count_);
    return result;
  }

 private:
  ParseResult help() const { return {ParseResult::Kind::Help, {}, help_text(out_style_, name_)}; }

  ParseResult version() const {
    return {ParseResult::Kind::Version,
            {},
            std::string(kCommandName) + " " + std::string(kVersion) + "\n"};
  }

  ParseResult error(const Rejection& rejection) const {
    return {ParseResult::Kind::Error, {}, error_frame(err_style_, name_, rejection, count_ > 0)};
  }

  // What an option does once given: the count goes on, help and version end the parse.
  std::optional<ParseResult> act(const Option& option) {
    switch (option.action) {
      case Action::Count:
        count_ = std::min(count_ + 1, 255u);
        return std::nullopt;
      case Action::Help:
        return help();
      case Action::Version:
        return version();
    }
    return std::nullopt;
  }

  // "--name" or "--name=value"; nothing when the parse goes on.
  std::optional<ParseResult> long_option(std::string_view word) {
    const std::string_view body = word.substr(2);
    const std::size_t equals = body.find('=');
    const Option* option = by_long_name(body.substr(0, equals));
    if (option == nullptr) {
      Rejection rejection = unexpected_argument(err_style_, word);
      rejection.long_option = true;
      if (const Option* similar = suggestion(body.substr(0, equals))) {
        rejection.tip = "--";
        rejection.tip->append(similar->long_name);
        rejection.in_usage = similar->usage;
      }
      return error(rejection);
    }
    if (equals != std::string_view::npos) {
      // A value given to one of the flags, which take none.
      Rejection rejection;
      rejection.line = "unexpected value '" + err_style_.invalid(body.substr(equals + 1)) +
                       "' for '" + err_style_.literal(option->usage) +
                       "' found; no more were expected";
      rejection.long_option = true;
      rejection.in_usage = option->usage;
      return error(rejection);
    }
    return act(*option);
  }

  // A cluster of short flags ("-uu"), looked at one character at a time; nothing when the parse
  // goes on.
  std::optional<ParseResult> short_cluster(std::string_view word) {
    const std::string_view cluster = word.substr(1);
    for (std::size_t k = 0; k < cluster.size(); ++k) {
      const Option* option = by_short_name(cluster[k]);
      if (option == nullptr) {
        // Name the whole character, not one byte of it.
        std::string rejected = "-";
        rejected += cluster.substr(k, utf8::decode_one(cluster.substr(k)).length);
        return error(unexpected_argument(err_style_, rejected));
      }
      if (auto done = act(*option)) return done;
    }
    return std::nullopt;
  }

  const std::vector<std::string>& words_;
  const std::string name_;
  const Style out_style_;
  const Style err_style_;
  unsigned count_ = 0;
};

}  // namespace

ParseResult parse(const std::vector<std::string>& words, bool colour_stdout, bool colour_stderr) {
  return Parser(words, colour_stdout, colour_stderr).run();
}

}  // namespace keelpost::args
