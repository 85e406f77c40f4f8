/*
 * Runs argument lists through ParseOptions and compares the outcome: its kind, the options it
 * filled in, its message and its exit code. Parsing goes from left to right and ends at the first
 * word that is not an option, leaving the remaining options at their defaults. The usage text is
 * kept once as a literal and serves both the test of Usage and the table of failures, so a new
 * option or a changed default has to be entered there as well.
 */
#include "config/options.h"

#include <gtest/gtest.h>

namespace brinmoor::config {
namespace {

using Kind = ParseOutcome::Kind;

// The program name is part of this text, so a test that compares with it must pass "./brinmoor" as
// the name. Each description line starts with four spaces and a tab.
const char kUsage[] =
    "Usage of ./brinmoor:\n"
    "  -agents string\n"
    "    \tdirectory to store agent configurations (default \"agents\")\n"
    "  -check\n"
    "    \tread the settings and the agents folder as a start would, report, and exit (0: fine, 1: not)\n"
    "  -level string\n"
    "    \tlog level (dbg, inf, wrn, err) (default \"dbg\")\n"
    "  -listen string\n"
    "    \thttp listen address (default \":7120\")\n"
    "  -model string\n"
    "    \tGoogle AI model (gemini-flash-latest, gemini-3.5-flash-lite) (default \"gemini-flash-latest\")\n"
    "  -msglog string\n"
    "    \taudit log path (default \"logs\")\n"
    "  -version\n"
    "    \tprint the version, build mode and build time, and exit\n";

TEST(Options, UsageTextByteForByte) { EXPECT_EQ(Usage("./brinmoor"), kUsage); }

TEST(Options, DefaultsWithoutArguments) {
  ParseOutcome out = ParseOptions("brinmoor", {});
  ASSERT_EQ(out.kind, Kind::kOk);
  EXPECT_EQ(out.options.listen, ":7120");
  EXPECT_EQ(out.options.agents, "agents");
  EXPECT_EQ(out.options.level, "dbg");
  EXPECT_EQ(out.options.msglog, "logs");
  EXPECT_EQ(out.options.model, "gemini-flash-latest");
}

struct OkCase {
  std::vector<std::string> args;
  std::string listen;
  std::string level;
};

TEST(Options, AcceptedForms) {
  // The rows fix how a value is found. A bare option takes the next word whatever it looks like,
  // so "-listen -level" sets listen to "-level" and leaves level at "dbg". With "=", the split is
  // at the first one: "-level=a=b" gives "a=b". An empty value after "=" is kept and does not
  // bring back the default.
  const OkCase cases[] = {
      {{"-listen", ":8080"}, ":8080", "dbg"},
      {{"--listen", ":8080"}, ":8080", "dbg"},
      {{"-listen=:8080"}, ":8080", "dbg"},
      {{"--listen=:8080"}, ":8080", "dbg"},
      {{"-listen="}, "", "dbg"},
      {{"-listen", ":8080", "-listen", ":9090"}, ":9090", "dbg"},       // the last one wins
      {{"-listen", "-level"}, "-level", "dbg"},                         // a value may look like an option
      {{"-listen", ":9000", "word", "-level", "err"}, ":9000", "dbg"},  // stops at a non-option
      {{"-level", "err", "-", "-listen", ":1"}, ":7120", "err"},        // stops at "-"
      {{"-level", "err", "--", "-listen", ":1"}, ":7120", "err"},       // stops after "--"
      {{"-level=a=b"}, ":7120", "a=b"},
  };
  for (const OkCase& c : cases) {
    ParseOutcome out = ParseOptions("brinmoor", c.args);
    // Parsing does not judge what a value means: "a=b" is no log level, yet the outcome is still
    // kOk.
    ASSERT_EQ(out.kind, Kind::kOk) << c.args[0] << ": " << out.message;
    EXPECT_EQ(out.options.listen, c.listen) << c.args[0];
    EXPECT_EQ(out.options.level, c.level) << c.args[0];
  }
}

// The switches take no value after them; "=false" turns one off again.
TEST(Options, Switches) {
  // A switch reads a value only when it is attached with "=". In "-version x -check" the "x" is
  // therefore a plain word, and check stays false.
  const struct {
    std::vector<std::string> args;
    bool check;
    bool version;
    std::string agents;
  } cases[] = {
      {{}, false, false, "agents"},
      {{"-check"}, true, false, "agents"},
      {{"--check", "-agents", "/srv/a"}, true, false, "/srv/a"},
      {{"-agents", "/srv/a", "-check=true"}, true, false, "/srv/a"},
      {{"-check", "-check=false"}, false, false, "agents"},
      {{"-check=0", "-version=1"}, false, true, "agents"},
      {{"-version", "x", "-check"}, false, true, "agents"},  // stops at a non-option
  };
  for (const auto& c : cases) {
    ParseOutcome out = ParseOptions("brinmoor", c.args);
    ASSERT_EQ(out.kind, Kind::kOk) << out.message;
    // The whole list labels a failure here, because the first row has no arguments and args[0]
    // would be out of range.
    EXPECT_EQ(out.options.check, c.check) << testing::PrintToString(c.args);
    EXPECT_EQ(out.options.version, c.version) << testing::PrintToString(c.args);
    EXPECT_EQ(out.options.agents, c.agents) << testing::PrintToString(c.args);
  }
}

struct FailCase {
  std::vector<std::string> args;
  Kind kind;
  // The error line alone, without the line break and the usage text that follow it in the message.
  std::string first_line;  // empty for help
};

// An unknown option or a missing value is reported with one dash however it was typed, so
// "--nope=1" is named "-nope"; a syntax error quotes the word as given. Names are case-sensitive,
// and help is recognised after valid options too.
TEST(Options, HelpAndErrors) {
  const FailCase cases[] = {
      {{"-h"}, Kind::kHelp, ""},
      {{"-help"}, Kind::kHelp, ""},
      {{"--help"}, Kind::kHelp, ""},
      {{"-listen", ":1", "-h"}, Kind::kHelp, ""},
      {{"-port", "1"}, Kind::kError, "flag provided but not defined: -port"},
      {{"--nope=1"}, Kind::kError, "flag provided but not defined: -nope"},
      {{"-Listen", ":1"}, Kind::kError, "flag provided but not defined: -Listen"},
      {{"-listen"}, Kind::kError, "flag needs an argument: -listen"},
      {{"-level", "err", "-model"}, Kind::kError, "flag needs an argument: -model"},
      {{"---listen", ":1"}, Kind::kError, "bad flag syntax: ---listen"},
      {{"-=x"}, Kind::kError, "bad flag syntax: -=x"},
      {{"-check=yes"}, Kind::kError, "invalid boolean value \"yes\" for -check: parse error"},
  };
  for (const FailCase& c : cases) {
    ParseOutcome out = ParseOptions("./brinmoor", c.args);
    EXPECT_EQ(out.kind, c.kind) << c.args[0];
    if (c.kind == Kind::kHelp) {
      EXPECT_EQ(out.message, kUsage);
      EXPECT_EQ(out.ExitCode(), 0);
    } else {
      // An error puts its own line before the usage text and exits with 2, while help prints the
      // usage alone and exits with 0.
      EXPECT_EQ(out.message, c.first_line + "\n" + kUsage);
      EXPECT_EQ(out.ExitCode(), 2);
    }
  }
}

}  // namespace
}  // namespace brinmoor::config
