// The terminal layer's pure rules, which every platform's build checks.
#include "os/terminal.hpp"

#include <gtest/gtest.h>

#include <iterator>

namespace {

TEST(PipeName, RecognisesMsysAndCygwinTerminalsOnly) {
  struct Case {
    const wchar_t* name;
    bool terminal;
  };
  const Case cases[] = {
      {L"\\msys-1888ae32e00d56aa-pty0-to-master", true},
      {L"\\msys-1888ae32e00d56aa-pty3-from-master", true},
      {L"\\cygwin-e022582115c10879-pty0-to-master", true},
      // Both parts are needed: other pipes of those runtimes are no terminals.
      {L"\\msys-1888ae32e00d56aa-cygwin-connect", false},
      {L"\\cygwin-e022582115c10879-lpipe", false},
      {L"\\some-tool-pty0", false},
      {L"\\Device\\NamedPipe\\build-output", false},
      {L"", false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(keelpost::terminal::is_msys_pty_pipe_name(cases[i].name), cases[i].terminal)
        << "case " << i;
  }
}

TEST(ColourDecision, FollowsTermClicolorAndClicolorForce) {
  using keelpost::terminal::colour_wanted;
  using keelpost::terminal::term_takes_colour;
  EXPECT_FALSE(term_takes_colour(nullptr));
  EXPECT_FALSE(term_takes_colour("dumb"));
  EXPECT_TRUE(term_takes_colour("xterm-256color"));
  EXPECT_TRUE(term_takes_colour("dumb2"));

  struct Case {
    bool colour_terminal;
    const char* clicolor;
    const char* clicolor_force;
    bool wanted;
  };
  const Case cases[] = {
      {true, nullptr, nullptr, true},  // unset CLICOLOR allows colour
      {true, "1", nullptr, true},       {true, "", nullptr, true},
      {true, "0", nullptr, false},      {true, "00", nullptr, true},
      {false, nullptr, nullptr, false}, {false, "1", nullptr, false},
      {false, nullptr, "1", true},      {false, nullptr, "yes", true},
      {false, nullptr, "", true},                                // set, and not "0"
      {false, nullptr, "0", false},     {true, "0", "1", true},  // forcing beats CLICOLOR=0
      {true, nullptr, "0", true},  // CLICOLOR_FORCE=0 does not switch a colour terminal off
  };
  for (const auto& c : cases) {
    EXPECT_EQ(colour_wanted(c.colour_terminal, c.clicolor, c.clicolor_force), c.wanted)
        << "terminal=" << c.colour_terminal << " CLICOLOR=" << (c.clicolor ? c.clicolor : "(unset)")
        << " CLICOLOR_FORCE=" << (c.clicolor_force ? c.clicolor_force : "(unset)");
  }
}

}  // namespace
