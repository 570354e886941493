// The model is the oracle of the differential test, so its readings of the
// options are held here against the examples the command's users are given:
// a wrong oracle would pass a command that agrees with it.

#include "tests/model/model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace model {
namespace {

// Checks the model by feeding it small literal inputs and comparing whole results. Byte strings go
// through SurveyFile, DryRunLine, Diff and StripFile, line lists through RemovedLines, argument
// lists through ParseArguments, and in-memory Directory trees through RunCommand. Most tests walk
// a table of cases under a trace, so a failure names its input and the later cases still run. The
// tests share nothing but constants: this marker pair, start then end, and the four rule sets
// further down. They can therefore run in any order.
const Lines kPair = {"B", "E"};

TEST(ModelTest, DryRunLineNamesTheRemovedRunsOrWhyTheBytesChange) {
  struct Case {
    const char* bytes;
    const char* line;
  };
  const Case cases[] = {
      // Two blocks that touch are one run; an unclosed one runs to the end.
      {"x\nB\ny\nE\nB\nE\nz\nB\n", "a.tex: 2-6, 8-8 (6 lines)\r\n"},
      {"x\r\nB E\r\n", "a.tex: 2-2 (1 line)\r\n"},
      {"B\r\n\x1A"
       "after",
       "a.tex: 1-1 (1 line)\r\n"},
      {"x\n", "a.tex: no lines removed, line ends only\r\n"},
      {"x", "a.tex: no lines removed, line ends only\r\n"},
      {"x\r\r\n", "a.tex: no lines removed, line ends only\r\n"},
      // Behind a lone CR a Ctrl-Z is inside the line, no end of the text.
      {"x\r\x1A\r\n", "a.tex: no lines removed, line ends only\r\n"},
      {"x\r\n\x1A"
       "junk",
       "a.tex: no lines removed, cut at a Ctrl-Z\r\n"},
      {"x\r\n\x1A", "a.tex: no lines removed, cut at a Ctrl-Z\r\n"},
      {"x\n\x1A", "a.tex: no lines removed, cut at a Ctrl-Z\r\n"},
      {"x\r\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    // The conversion to std::string makes the trace show the escaped text; a plain const char*
    // would be printed with its address as well.
    SCOPED_TRACE(::testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(DryRunLine("a.tex", SurveyFile(kPair, c.bytes)), c.line);
  }
}

TEST(ModelTest, DiffHasTheHunksOfAUnifiedDiff) {
  std::string twenty;
  for (int i = 1; i <= 20; ++i)
    twenty += std::to_string(i) + (i == 5 || i == 13 ? " B E" : "") + "\n";
  std::string nineteen;
  for (int i = 1; i <= 19; ++i)
    nineteen += std::to_string(i) + (i == 5 || i == 12 ? " B E" : "") + "\n";
  struct Case {
    std::string bytes;
    std::string diff;
  };
  // The second hunk of `twenty` starts at 10 in the old file but at 9 in the new one, since one
  // line went before it. A count of 1 is left out of a header, and a side without lines is written
  // 0,0. Changed line ends alone give no diff, so "x\n" yields an empty string.
  const Case cases[] = {
      // Seven kept lines between two removals part the hunks, six do not.
      {twenty,
       "--- a/sub/a.tex\n+++ b/sub/a.tex\n@@ -2,7 +2,6 @@\n 2\n 3\n 4\n-5 B E\n 6\n 7\n 8\n"
       "@@ -10,7 +9,6 @@\n 10\n 11\n 12\n-13 B E\n 14\n 15\n 16\n"},
      {nineteen,
       "--- a/sub/a.tex\n+++ b/sub/a.tex\n@@ -2,14 +2,12 @@\n 2\n 3\n 4\n-5 B E\n 6\n 7\n 8\n 9\n"
       " 10\n 11\n-12 B E\n 13\n 14\n 15\n"},
      {"B\r\nE\r\n", "--- a/sub/a.tex\n+++ b/sub/a.tex\n@@ -1,2 +0,0 @@\n-B\n-E\n"},
      {"x\r\ny\rB\n", "--- a/sub/a.tex\n+++ b/sub/a.tex\n@@ -1,2 +1 @@\n x\n-yB\n"},
      {"B E\n", "--- a/sub/a.tex\n+++ b/sub/a.tex\n@@ -1 +0,0 @@\n-B E\n"},
      {"x\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(Diff("sub/a.tex", kPair, c.bytes), c.diff);
  }
}

// Each line of `removed` is 'x' where the line goes and '.' where it stays.
std::string Marks(const std::vector<bool>& removed) {
  // One character per line, so comparing the strings also catches a result with too few or too
  // many entries.
  std::string marks;
  for (const bool gone : removed) marks += gone ? 'x' : '.';
  return marks;
}

// The braces fill `nested` first and `whole_line` second; reordering those fields would swap the
// meaning of these constants without a compile error.
const Rules kPlain = {false, false};
const Rules kNested = {true, false};
const Rules kWholeLine = {false, true};
const Rules kBoth = {true, true};

// `markers` lists starts and ends alternately, `lines` are already split and carry no line ends,
// and `removed` is written in the form Marks returns.
struct RulesCase {
  const char* what;
  Lines markers;
  Lines lines;
  Rules rules;
  const char* removed;
};

// Failures all point at the one comparison in here, so the trace with `what` is what tells the
// cases apart.
void ExpectRemoved(const RulesCase& c) {
  SCOPED_TRACE(c.what);
  EXPECT_EQ(Marks(RemovedLines(c.markers, c.lines, c.rules)), c.removed);
}

// Nesting is a depth count on the pair that opened the block. For S, S, E, y, E the depth runs 1,
// 2, 1, 1, 0, and the block ends with the line that reaches 0. The plain rule keeps no count and
// stops at the first E.
TEST(ModelTest, NestedBlocksCloseWhereTheirPairBalances) {
  const Lines pair = {"S", "E"};
  // With S, P, E, Q the nested rule ends at E and leaves Q outside. Under the plain rule P takes
  // the block over, so E no longer closes it and Q does.
  const Lines two_pairs = {"S", "E", "P", "Q"};
  const RulesCase cases[] = {
      {"the same pair nested", pair, {"x", "S", "S", "E", "y", "E", "z"}, kNested, ".xxxxx."},
      {"... which the plain rule closes at the first end",
       pair,
       {"x", "S", "S", "E", "y", "E", "z"},
       kPlain,
       ".xxx..."},
      {"another pair inside is content", two_pairs, {"S", "P", "E", "Q", "z"}, kNested, "xxx.."},
      {"... where the plain rule moves the block onto it",
       two_pairs,
       {"S", "P", "E", "Q", "z"},
       kPlain,
       "xxxx."},
      {"another pair's end marker inside closes nothing",
       two_pairs,
       {"S", "Q", "y", "E", "z"},
       kNested,
       "xxxx."},
      {"an unbalanced block runs to the end", pair, {"S", "S", "E", "x"}, kNested, "xxxx"},
      {"start and end on one line", pair, {"a S b E c", "x"}, kNested, "x."},
      {"two pairs balanced on one line", pair, {"S S E E", "x"}, kNested, "x."},
      {"two starts on the opening line", pair, {"S S", "E", "x", "E", "y"}, kNested, "xxxx."},
      {"an end behind two starts leaves one open", pair, {"S S E", "x", "E", "y"}, kNested, "xxx."},
      {"an end before the opening start does not count",
       pair,
       {"E S", "x", "E", "y"},
       kNested,
       "xxx."},
      {"the count stops at depth 0 on the opening line", pair, {"S E S", "x"}, kNested, "x."},
      {"the count stops at depth 0 inside the block",
       pair,
       {"S", "E S", "x", "E"},
       kNested,
       "xx.."},
      {"... and a start after that line opens again", pair, {"S", "E", "S", "x"}, kNested, "xxxx"},
      {"the last start marker in list order opens",
       two_pairs,
       {"S P", "E", "Q", "x"},
       kNested,
       "xxx."},
      {"an occurrence is stepped over whole",
       {"S", "EE"},
       {"S S EEE", "x", "EE", "y"},
       kNested,
       "xxx."},
      {"the longer of a start and an end at one place counts: the end",
       {"B", "BE"},
       {"B BE", "x"},
       kNested,
       "x."},
      {"... the start", {"EB", "E"}, {"EB", "EB", "E", "x", "E", "y"}, kNested, "xxxxx."},
      {"a pair whose start is its end toggles",
       {"%%", "%%"},
       {"%%", "a", "%%", "b", "%%", "c", "%%", "d"},
       kNested,
       "xxx.xxx."},
      {"... closing on its opening line where it occurs twice",
       {"%%", "%%"},
       {"a %% b %% c", "d"},
       kNested,
       "x."},
      {"... which the plain rule closes on every line",
       {"%%", "%%"},
       {"%%", "a", "%%", "b"},
       kPlain,
       "x.x."},
      {"... and toggles with whole lines too",
       {"%%", "%%"},
       {" %%", "a", "%% ", "b", "%%"},
       kBoth,
       "xxx.x"},
      {"an empty end marker never counts", {"S", ""}, {"S", "E", "x"}, kNested, "xxx"},
      {"nor a missing one", {"S"}, {"x", "S E", "x"}, kNested, ".xx"},
      {"an empty start marker opens nothing", {"", "E"}, {"x", "E"}, kNested, ".."},
  };
  for (const RulesCase& c : cases) ExpectRemoved(c);
}

TEST(ModelTest, WholeLineMarkersMatchOnlyTheirOwnTrimmedLine) {
  const Lines pair = {"%<*p>", "%</p>"};
  const RulesCase cases[] = {
      {"blanks and tabs around", pair, {"  %<*p>\t", "x", " \t%</p> ", "y"}, kWholeLine, "xxx."},
      {"control bytes around, but not DEL",
       pair,
       {std::string("\x01%<*p>\x1F"), "x", "%</p>\x7F", "y", std::string("\0%</p>\x1A", 7), "z"},
       kWholeLine,
       "xxxxx."},
      {"a byte above 0x7F is no blank", pair, {"\xA0%<*p>", "x"}, kWholeLine, ".."},
      {"the marker inside a longer line", pair, {"x %<*p>", "y", "%</p>"}, kWholeLine, "..."},
      {"... which the plain rule removes", pair, {"x %<*p>", "y", "%</p>"}, kPlain, "xxx"},
      {"an end marker inside a longer line does not close",
       pair,
       {"%<*p>", "x %</p>", "%</p>", "y"},
       kWholeLine,
       "xxx."},
      {"blanks inside a marker are its own",
       {"y z", "E"},
       {"y  z", " y z ", "E"},
       kWholeLine,
       ".xx"},
      {"nested: only whole lines count",
       pair,
       {"%<*p>", "  %<*p>", "%<*p> %</p>", "%</p>", "x", "%</p>", "y"},
       kBoth,
       "xxxxxx."},
      {"nested: other pairs' whole lines are content",
       {"%<*p>", "%</p>", "B", "E"},
       {"%<*p>", "B", "%</p>", "E", "z"},
       kBoth,
       "xxx.."},
      {"nested: an odd list's last block runs to the end", {"%<*p>"}, {"%<*p>", "x"}, kBoth, "xx"},
  };
  for (const RulesCase& c : cases) ExpectRemoved(c);

  // The line model comes first: CR LF ends a line and a lone CR is dropped,
  // so the markers below stand alone on their lines.
  const Rules whole = kWholeLine;
  // The extra CRs vanish before the markers are compared, which leaves the lines a, start, x, end,
  // y. The last line had no line end and gains CR LF.
  EXPECT_EQ(StripFile(pair, "a\r\n%<*p>\r\r\nx\r\n\r%</p>\r\ny", whole), "a\r\ny\r\n");
  EXPECT_EQ(StripFile(pair, "a\r\n%<*\rp>\r\nx\n%</p>\r\n", whole), "a\r\n");
  EXPECT_EQ(DryRunLine("a.tex", SurveyFile(pair, "a\n %<*p>\r\n\r\n%</p>\r\nx\n", whole)),
            "a.tex: 2-4 (3 lines)\r\n");
  // A lone CR joins the bytes around it, so this end marker is not alone.
  EXPECT_EQ(DryRunLine("a.tex", SurveyFile(pair, "%<*p>\n%</p>\rx\ny\n", whole)),
            "a.tex: 1-3 (3 lines)\r\n");
  // Trimming serves the comparison alone: the removed line is still printed with its tab. The
  // block never closes, so b goes too.
  EXPECT_EQ(Diff("a.tex", pair, "a\n\t%<*p>\nb\n", whole),
            "--- a/a.tex\n+++ b/a.tex\n@@ -1,3 +1 @@\n a\n-\t%<*p>\n-b\n");
}

TEST(ModelTest, ArgumentsAreOptionsUpToTheDoubleDash) {
  // The empty argument is passed over, so m.txt becomes the marker file, and the later name x.tex
  // is ignored. Options still count after a name, and "-nr" sets two of them.
  const Invocation bundle = ParseArguments({"", "-nr", "m.txt", "--check", "x.tex", "-h"});
  EXPECT_TRUE(bundle.dry_run && bundle.recursive && bundle.check && bundle.help);
  EXPECT_EQ(bundle.markers, "m.txt");
  const Invocation names = ParseArguments({"--diff", "--", "-n", "--check"});
  EXPECT_TRUE(names.diff);
  EXPECT_FALSE(names.dry_run || names.check);
  EXPECT_EQ(names.markers, "-n");
  // One letter that is no option turns the whole bundle into a name, so the n in "-nx" has no
  // effect as an option.
  EXPECT_EQ(ParseArguments({"-nx"}).markers, "-nx");
  EXPECT_EQ(ParseArguments({"-"}).markers, "-");
  const Invocation unknown = ParseArguments({"--dry-run=yes", "m.txt", "--frob"});
  // The first unknown option is the one kept; "--frob" does not replace it.
  EXPECT_EQ(unknown.unknown, "--dry-run=yes");
  EXPECT_TRUE(ParseArguments({"--"}).any_option);

  const Invocation rules = ParseArguments({"m.txt", "--whole-line", "-n", "--nested"});
  EXPECT_TRUE(rules.rules.nested && rules.rules.whole_line && rules.dry_run);
  EXPECT_EQ(rules.markers, "m.txt");
  const Invocation late = ParseArguments({"--nested", "--", "--whole-line"});
  EXPECT_TRUE(late.rules.nested);
  EXPECT_FALSE(late.rules.whole_line);
  EXPECT_EQ(late.markers, "--whole-line");
  // Long forms only: a single dash makes a name of them, another spelling
  // an unknown option.
  EXPECT_EQ(ParseArguments({"-nested"}).markers, "-nested");
  EXPECT_EQ(ParseArguments({"m.txt", "--Nested", "--whole_line"}).unknown, "--Nested");
  EXPECT_EQ(ParseArguments({"m.txt", "--nest"}).unknown, "--nest");
}

TEST(ModelTest, RunTakesTheRulesIntoEveryMode) {
  Directory dir;
  dir.AddFile("m.txt", "%<*p>\n%</p>\n");
  dir.AddFile("a.tex", "a\n%<*p>\n %<*p>\nb\n%</p>\nc\n  %</p>\nd\n");
  dir.AddFile("b.tex", "a %<*p> %</p>\nb\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  // With whole lines b.tex has no block, and --check leaves it out although its line ends would
  // change. Status 3 means the check found something to remove, 2 that no marker file was named.
  const Case cases[] = {
      {{"-n", "m.txt"}, 0, "a.tex: 2-5 (4 lines)\r\nb.tex: 1-1 (1 line)\r\n"},
      {{"--nested", "-n", "m.txt"}, 0, "a.tex: 2-7 (6 lines)\r\nb.tex: 1-1 (1 line)\r\n"},
      {{"--check", "m.txt", "--whole-line", "--nested"}, 3, "a.tex: 2-7 (6 lines)\r\n"},
      {{"--whole-line", "--diff", "m.txt"},
       0,
       "--- a/a.tex\n+++ b/a.tex\n@@ -1,8 +1,4 @@\n a\n-%<*p>\n- %<*p>\n-b\n-%</p>\n c\n"
       "   %</p>\n d\n"},
      {{"--nested"}, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // RunCommand can change the directory it is given, so each case gets a fresh copy, and the
    // untouched `dir` is what the copy is compared with afterwards.
    Directory copy = dir;
    const Outcome outcome = RunCommand(copy, c.args);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(copy.files, dir.files);
  }
  const Outcome run = RunCommand(dir, {"--whole-line", "m.txt", "--nested"});
  EXPECT_EQ(run.status, 0);
  // The index follows the order of the AddFile calls: 0 is m.txt, 1 a.tex, 2 b.tex. Adding a file
  // before these would shift it.
  EXPECT_EQ(dir.files[1], "a\r\nd\r\n");
  EXPECT_EQ(dir.files[2], "a %<*p> %</p>\r\nb\r\n");
}

TEST(ModelTest, WalkSweepsOwnFilesFirstThenSubdirectoriesByByteOrder) {
  Directory dir;
  dir.AddFile("m.tex", "B\nE\n");
  dir.AddFile("z.tex", "B\n");
  // Byte order puts B (0x42) before _ (0x5F) before a (0x61), unlike the order they are added in;
  // ignoring case would give another order. The directory .git must not show up in the output.
  for (const char* name : {"a", "B", "_x", ".git"}) {
    dir.AddDir(name);
    dir.AddFile(std::string(name) + "/c.tex", "B\n");
  }
  dir.AddDir("a/d");
  dir.AddFile("a/d/e.tex", "B\n");
  // This is the marker file under a second name, so the walk must skip it. The two links below
  // lead back to directories already in the tree; entering them would list files twice or never
  // end.
  dir.AddHardLink("a/hm.tex", "m.tex");
  dir.AddLink("a/up", "..");
  dir.AddLink("la", "a");
  // The bare-name rule holds at the top only: a/d's m.tex is a source.
  dir.AddFile("a/d/m.tex", "B\n");
  Directory before = dir;
  // The backslash is used for the reported paths only; the paths inside the Directory keep their
  // slashes.
  const Outcome outcome = RunCommand(dir, {"-rn", "m.tex"}, '\\');
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out,
            "z.tex: 1-1 (1 line)\r\nB\\c.tex: 1-1 (1 line)\r\n_x\\c.tex: 1-1 (1 line)\r\n"
            "a\\c.tex: 1-1 (1 line)\r\na\\d\\e.tex: 1-1 (1 line)\r\na\\d\\m.tex: 1-1 (1 line)\r\n");
  EXPECT_TRUE(outcome.touches_nothing);
  EXPECT_EQ(dir.files, before.files);

  std::string key;
  // Links are followed step by step: la is a, up leads back to the top, la is a again, and d/..
  // returns to a, which gives a/c.tex.
  ASSERT_TRUE(dir.Resolve("la/up/la/d/../c.tex", &key));
  EXPECT_EQ(key, "a/c.tex");
  EXPECT_EQ(dir.FileOf("a/hm.tex"), dir.FileOf("./m.tex"));
  // The link is judged by its target, and that is a directory.
  EXPECT_FALSE(dir.ExistsAsNonDirectory("la"));
}

}  // namespace
}  // namespace model
