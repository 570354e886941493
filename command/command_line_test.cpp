/*
 * Pins how a raw command line is split, which argument becomes the marker file's name and how
 * options are told from names. Each test runs a table of rows straight through one function, so
 * ParseOptions gets ready-made argument lists here, not the splitter's output. The checks are
 * EXPECT ones, so a failing row does not hide those after it.
 */
#include "command/command_line.h"

#include <gtest/gtest.h>

namespace command {
namespace {

using Args = std::vector<std::string>;

// Quotes can open and close within one argument: my" "notes".txt" joins my, the quoted blank,
// notes and the quoted .txt into "my notes.txt". Of three quotes alone, the first two are skipped
// as a pair and the third opens a stretch that is empty up to the end of the line, so the list
// ends after the program.
TEST(SplitCommandLineTest, FollowsTheSplittingRules) {
  const struct {
    std::string line;
    Args args;
  } cases[] = {
      {"texsnip", {"texsnip"}},
      {"texsnip notes.txt", {"texsnip", "notes.txt"}},
      {"  texsnip \t notes.txt  extra ", {"texsnip", "notes.txt", "extra"}},
      {"\"C:\\Program Files\\texsnip.exe\" m", {"C:\\Program Files\\texsnip.exe", "m"}},
      {"texsnip \"\"", {"texsnip"}},
      {"texsnip \"\" notes.txt", {"texsnip", "notes.txt"}},
      {"texsnip \"\"\"\" \"\"notes.txt", {"texsnip", "notes.txt"}},
      {"texsnip \"my notes.txt\"", {"texsnip", "my notes.txt"}},
      {"texsnip my\" \"notes\".txt\"", {"texsnip", "my notes.txt"}},
      {"texsnip a\"\"b", {"texsnip", "ab"}},
      {"texsnip \"unclosed quote ", {"texsnip", "unclosed quote "}},
      {"texsnip \"\"\"", {"texsnip"}},
      {"texsnip \x01\x1F\x20x", {"texsnip", "x"}},
      {"texsnip \x7F\xE9", {"texsnip", "\x7F\xE9"}},
      {"", {}},
      {"   ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.args) << c.line;
}

// A single blank counts as a name, because only empty arguments are passed over. The search starts
// at index 1, so an empty program name changes nothing.
TEST(MarkerArgumentTest, IsTheFirstNonEmptyArgumentAfterTheProgram) {
  const struct {
    Args args;
    std::optional<std::string> marker;
  } cases[] = {
      {{}, std::nullopt},
      {{"texsnip"}, std::nullopt},
      {{"texsnip", ""}, std::nullopt},
      {{"texsnip", "", ""}, std::nullopt},
      {{"texsnip", "m.txt"}, "m.txt"},
      {{"texsnip", "", "m.txt"}, "m.txt"},
      {{"texsnip", "m.txt", "other"}, "m.txt"},
      {{"texsnip", " "}, " "},
      {{"", "m.txt"}, "m.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(MarkerArgument(c.args), c.marker);
}

// The flags as one string, so that a table row shows them at a glance.
std::string Flags(const Options& o) {
  // The letters come in this fixed order, not that of the command line, so a row must spell its
  // flags the same way: --whole-line before -n still gives "nW".
  std::string flags;
  if (o.dry_run) flags += 'n';
  if (o.diff) flags += 'd';
  if (o.check) flags += 'c';
  if (o.recursive) flags += 'r';
  if (o.verbose) flags += 'v';
  if (o.help) flags += 'h';
  if (o.version) flags += 'V';
  if (o.nested) flags += 'N';
  if (o.whole_line) flags += 'W';
  return flags;
}

// A single-dash argument is an option only if every letter after the dash is n, r or h, so -nx is
// a name as a whole and m.txt after it is ignored. An unknown option does not stop the parsing:
// --a --b --help reports --a, the first one, and still sets help.
TEST(ParseOptionsTest, TellsOptionsFromNamesWherever) {
  const struct {
    Args args;
    std::string flags;
    std::optional<std::string> markers;
    std::string problem;
  } cases[] = {
      // Without an option every command line means what it always meant.
      {{"texsnip"}, "", std::nullopt, ""},
      {{"texsnip", "m.txt", "extra"}, "", "m.txt", ""},
      {{"texsnip", "", "m.txt"}, "", "m.txt", ""},
      {{"texsnip", "-x"}, "", "-x", ""},
      {{"texsnip", "-"}, "", "-", ""},
      {{"texsnip", "-nx", "m.txt"}, "", "-nx", ""},
      {{"texsnip", "-N", "m.txt"}, "", "-N", ""},
      // Options before, after and between names.
      {{"texsnip", "--dry-run", "m.txt"}, "n", "m.txt", ""},
      {{"texsnip", "m.txt", "--dry-run"}, "n", "m.txt", ""},
      {{"texsnip", "m.txt", "-n"}, "n", "m.txt", ""},
      {{"texsnip", "-nr", "m.txt"}, "nr", "m.txt", ""},
      {{"texsnip", "-rn", "-h"}, "nrh", std::nullopt, ""},
      {{"texsnip", "--diff", "--check", "--recursive", "--verbose", "m.txt"}, "dcrv", "m.txt", ""},
      {{"texsnip", "--version"}, "V", std::nullopt, ""},
      {{"texsnip", "m.txt", "--nested", "--whole-line"}, "NW", "m.txt", ""},
      {{"texsnip", "--whole-line", "-n", "m.txt"}, "nW", "m.txt", ""},
      {{"texsnip", "--help", "--version"}, "hV", std::nullopt, ""},
      // "--" ends the options: what follows is a name, dashes and all.
      {{"texsnip", "--", "--dry-run"}, "", "--dry-run", ""},
      {{"texsnip", "-n", "--", "-n", "--check"}, "n", "-n", ""},
      {{"texsnip", "--", "", "m.txt"}, "", "m.txt", ""},
      // What cannot be run.
      {{"texsnip", "--dry-run"}, "n", std::nullopt, "no marker file named"},
      {{"texsnip", "--"}, "", std::nullopt, "no marker file named"},
      {{"texsnip", "-n", ""}, "n", std::nullopt, "no marker file named"},
      {{"texsnip", "--dryrun", "m.txt"}, "", "m.txt", "unknown option --dryrun"},
      {{"texsnip", "m.txt", "--Dry-Run"}, "", "m.txt", "unknown option --Dry-Run"},
      {{"texsnip", "--dry-run=yes", "m.txt"}, "", "m.txt", "unknown option --dry-run=yes"},
      {{"texsnip", "--a", "--b", "--help"}, "h", std::nullopt, "unknown option --a"},
  };
  for (const auto& c : cases) {
    const Options options = ParseOptions(c.args);
    std::string line;
    // Brackets make empty arguments visible when a row fails: the one ending in "" reads
    // [texsnip][-n][].
    for (const std::string& arg : c.args) line += "[" + arg + "]";
    EXPECT_EQ(Flags(options), c.flags) << line;
    EXPECT_EQ(options.markers, c.markers) << line;
    EXPECT_EQ(options.problem, c.problem) << line;
  }
}

}  // namespace
}  // namespace command
