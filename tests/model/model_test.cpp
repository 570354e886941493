// The model is the oracle of the differential test, so its readings of the
// options are held here against the examples the command's users are given:
// a wrong oracle would pass a command that agrees with it.

#include "tests/model/model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace model {
namespace {

// Marker lists alternate start and end, so B opens a block here and E closes it. The tests below
// read this pair under the plain rule, which finds a marker anywhere in a line: yB opens a block
// as well as B alone.
const Lines kPair = {"B", "E"};

// A removed run is reported ahead of the other reasons, and a Ctrl-Z cut ahead of changed line
// ends: x, LF, Ctrl-Z is called a cut although its LF would change too. A file whose bytes stay as
// they are gets an empty text.
TEST(ModelTest, DryRunLineNamesTheRemovedRunsOrWhyTheBytesChange) {
  struct Case {
    const char* bytes;
    const char* line;
  };
  const Case cases[] = {
      // Two blocks that touch are one run; an unclosed one runs to the end.
      {"x\nB\ny\nE\nB\nE\nz\nB\n", "a.tex: 2-6, 8-8 (6 lines)\n"},
      {"x\r\nB E\r\n", "a.tex: 2-2 (1 line)\n"},
      {"B\r\n\x1A"
       "after",
       "a.tex: 1-1 (1 line)\n"},
      {"x\n", "a.tex: no lines removed, line ends only\n"},
      {"x", "a.tex: no lines removed, line ends only\n"},
      {"x\r\r\n", "a.tex: no lines removed, line ends only\n"},
      // Behind a lone CR a Ctrl-Z is inside the line, no end of the text.
      {"x\r\x1A\r\n", "a.tex: no lines removed, line ends only\n"},
      {"x\r\n\x1A"
       "junk",
       "a.tex: no lines removed, cut at a Ctrl-Z\n"},
      {"x\r\n\x1A", "a.tex: no lines removed, cut at a Ctrl-Z\n"},
      {"x\n\x1A", "a.tex: no lines removed, cut at a Ctrl-Z\n"},
      {"x\r\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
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
  // A count of 1 is left out of a range, and a side without lines reads 0,0. The row with y, CR, B
  // shows the line as yB, its lone CR dropped. The last row is empty although a rewrite would
  // change its LF to CR LF: the diff shows removed lines, not changed line ends.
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
  std::string marks;
  for (const bool gone : removed) marks += gone ? 'x' : '.';
  return marks;
}

// The flags are positional: nested, whole line, line start. Reordering the members of Rules would
// still compile and silently swap what the tables below test.
const Rules kPlain = {false, false};
const Rules kNested = {true, false};
const Rules kWholeLine = {false, true};
const Rules kBoth = {true, true};
const Rules kLineStart = {false, false, true};
const Rules kLineStartNested = {true, false, true};

// One reading of a text given as lines. The expected marks have one character per line, so a
// result of the wrong length fails as surely as a wrong mark.
struct RulesCase {
  const char* what;
  Lines markers;
  Lines lines;
  Rules rules;
  const char* removed;
};

void ExpectRemoved(const RulesCase& c) {
  SCOPED_TRACE(c.what);
  EXPECT_EQ(Marks(RemovedLines(c.markers, c.lines, c.rules)), c.removed);
}

// Under the nested rule an open block counts its own pair's markers: a start adds one, an end
// takes one off, and the line on which the count reaches 0 is the last to go. For S S E, x, E, y
// the first line leaves 2 - 1 = 1 open, x goes, and the next E brings 0, so y stays.
TEST(ModelTest, NestedBlocksCloseWhereTheirPairBalances) {
  const Lines pair = {"S", "E"};
  // Two pairs show what list order and foreign markers do. The line S P opens the block of P, the
  // later start in the list, so E closes nothing and Q does. Once S is open under the nested rule,
  // P and Q are mere content.
  const Lines two_pairs = {"S", "E", "P", "Q"};
  // Markers are taken from left to right without overlap, the longer one where two begin at the
  // same place. With the end EE, S S EEE counts 2, then 1 for EE, and the last E is no marker, so
  // the block stays open. With the pair B and BE, the line B BE counts B to 1 and then BE, not B,
  // back to 0.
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

// The rule trims bytes up to 0x20 from both ends of the line and then asks for the marker and
// nothing else. DEL and bytes above 0x7F are not trimmed, so a line with one of them beside the
// marker is ordinary text.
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
  EXPECT_EQ(StripFile(pair, "a\r\n%<*p>\r\r\nx\r\n\r%</p>\r\ny", whole), "a\r\ny\r\n");
  EXPECT_EQ(StripFile(pair, "a\r\n%<*\rp>\r\nx\n%</p>\r\n", whole), "a\r\n");
  EXPECT_EQ(DryRunLine("a.tex", SurveyFile(pair, "a\n %<*p>\r\n\r\n%</p>\r\nx\n", whole)),
            "a.tex: 2-4 (3 lines)\n");
  // A lone CR joins the bytes around it, so this end marker is not alone.
  EXPECT_EQ(DryRunLine("a.tex", SurveyFile(pair, "%<*p>\n%</p>\rx\ny\n", whole)),
            "a.tex: 1-3 (3 lines)\n");
  EXPECT_EQ(Diff("a.tex", pair, "a\n\t%<*p>\nb\n", whole),
            "--- a/a.tex\n+++ b/a.tex\n@@ -1,3 +1 @@\n a\n-\t%<*p>\n-b\n");
}

// The marker must come first in the line after bytes up to 0x20, and what follows it is free, with
// one limit: behind a marker that ends in a letter the next byte may not be a letter. That is how
// TeX delimits a control word, so \ifshow does not match in \ifshowanswers but does in \ifshow2.
TEST(ModelTest, LineStartMarkersMatchWhereTheLineBegins) {
  const Lines ex = {"\\begin{ex}", "\\end{ex}"};
  const Lines show = {"\\ifshow", "\\fi"};
  const Lines ex_and_sol = {"\\begin{ex}", "\\end{ex}", "\\begin{sol}", "\\end{sol}"};
  // Of \ifshow, \fill, x, \fi % answers, y, \ifshowanswers, \fi the first four go: \fill does not
  // close, the \fi with a comment does, \ifshowanswers opens nothing, and the last \fi has no
  // block to close.
  const RulesCase cases[] = {
      {"options in brackets after a start marker",
       ex,
       {"\\begin{ex}[Sketch]", "x", "\\end{ex}", "y"},
       kLineStart,
       "xxx."},
      {"a label right after it",
       ex,
       {"\\begin{ex}\\label{x}", "x", "\\end{ex}", "y"},
       kLineStart,
       "xxx."},
      {"blanks and control bytes before both markers",
       ex,
       {"  \\begin{ex}", "x", std::string("\t\x01\0\\end{ex}", 11), "y"},
       kLineStart,
       "xxx."},
      {"DEL and bytes above 0x7F are no blanks",
       ex,
       {"\x7F\\begin{ex}", "\xA0\\begin{ex}", "x"},
       kLineStart,
       "..."},
      {"a comment after an end marker",
       ex,
       {"\\begin{ex}", "x", "\\end{ex} % why", "y"},
       kLineStart,
       "xxx."},
      {"an item before a start marker",
       ex,
       {"\\item \\begin{ex}", "x", "\\end{ex}", "y"},
       kLineStart,
       "...."},
      {"... which the plain rule removes",
       ex,
       {"\\item \\begin{ex}", "x", "\\end{ex}", "y"},
       kPlain,
       "xxx."},
      {"an end marker inside a line does not close",
       ex,
       {"\\begin{ex}", "x \\end{ex}", "\\end{ex}", "y"},
       kLineStart,
       "xxx."},
      {"a letter after a marker that ends in a letter",
       show,
       {"\\ifshow", "\\fill", "x", "\\fi % answers", "y", "\\ifshowanswers", "\\fi"},
       kLineStart,
       "xxxx..."},
      {"a digit, a brace or a blank after it ends the control word",
       show,
       {"\\ifshow2", "\\fi}", "\\ifshow x", "\\fi\t", "y"},
       kLineStart,
       "xxxx."},
      {"a marker that ends in no letter may be followed by one",
       {"%<*p>", "%</p>"},
       {"%<*p>abc", "x", "%</p>def", "y"},
       kLineStart,
       "xxx."},
      {"a marker longer than the line", show, {"\\ifsho", "\\if", "x"}, kLineStart, "..."},
      {"the last start marker in list order that matches opens the block",
       {"\\begin", "\\end", "\\begin{ex}", "\\end{ex}"},
       {"\\begin{ex}", "\\end", "x", "\\end{ex}", "y"},
       kLineStart,
       "xxxx."},
      {"another pair's start moves the block",
       ex_and_sol,
       {"\\begin{ex}", "\\begin{sol}", "\\end{ex}", "\\end{sol}", "z"},
       kLineStart,
       "xxxx."},
      {"nested: another pair's start is content",
       ex_and_sol,
       {"\\begin{ex}", "\\begin{sol}", "\\end{ex}", "\\end{sol}", "z"},
       kLineStartNested,
       "xxx.."},
      {"nested: the same pair nested, options and comments on its lines",
       ex,
       {"\\begin{ex}", "  \\begin{ex}[b]", "\\end{ex} % inner", "x", "\\end{ex}", "y"},
       kLineStartNested,
       "xxxxx."},
      {"... which the plain rule closes at the first end",
       ex,
       {"\\begin{ex}", "  \\begin{ex}[b]", "\\end{ex} % inner", "x", "\\end{ex}", "y"},
       kLineStart,
       "xxx..."},
      {"nested: markers inside a line count for nothing",
       ex,
       {"\\begin{ex} \\begin{ex}", "x \\begin{ex}", "\\end{ex} \\end{ex}", "y"},
       kLineStartNested,
       "xxx."},
      {"nested: the end test comes first, so a pair whose start is its end toggles",
       {"%%", "%%"},
       {"%% a", "b", " %%", "c", "%%%"},
       kLineStartNested,
       "xxx.x"},
      {"an empty start marker opens nothing", {"", "E"}, {"x", "E"}, kLineStart, ".."},
      {"an empty end marker closes nothing", {"S", ""}, {"S x", "", "y"}, kLineStart, "xxx"},
  };
  for (const RulesCase& c : cases) ExpectRemoved(c);

  // The line model comes first: CR LF ends a line and a lone CR is dropped,
  // even where it stood before the marker.
  EXPECT_EQ(StripFile(ex, "a\r\n  \\begin{ex}[x]\r\nb\r\n\\end{ex} % c\r\nd", kLineStart),
            "a\r\nd\r\n");
  // The second lone CR cuts the end marker in two. It must be dropped before the rule looks at the
  // line, or the block would run on and take d with it.
  EXPECT_EQ(StripFile(ex, "a\r\n\r\\begin{ex}\r\nb\r\n\\en\rd{ex}\r\nd\n", kLineStart),
            "a\r\nd\r\n");
  EXPECT_EQ(
      DryRunLine("a.tex", SurveyFile(show, "\\ifshow\r\n\\fill\r\n\\fi\r\nx\r\n", kLineStart)),
      "a.tex: 1-3 (3 lines)\n");
}

// Each line of a file is '.' for a line that neither goes nor is a near
// miss, 'x' for one that goes, and for a near miss the reason its warning
// gives: 'w' not a whole line, 's' not at the line's start, 'l' only inside
// a longer word; in capitals for one inside a nested block, which goes.
std::string Fates(const Reading& reading) {
  std::string fates = Marks(reading.removed);
  for (const NearMiss& miss : reading.near_misses) {
    // Indexed by miss.why, so the letters must stay in the order of the reasons in NearMiss.
    const char reasons[] = {'w', 's', 'l'};
    // Near misses count lines from 1. A line of 0 or one past the end makes at throw instead of
    // writing elsewhere.
    char& fate = fates.at(miss.line - 1);
    // Checked before the mark is replaced: a near miss outside a block must be a kept line, one
    // inside a nested block a removed one. Two near misses on one line fail here too, since the
    // second finds a letter where it expects a dot or an x.
    EXPECT_EQ(fate, miss.inside ? 'x' : '.') << "a near miss inside a block or kept: " << miss.line;
    fate = miss.inside ? static_cast<char>(reasons[miss.why] - 'a' + 'A') : reasons[miss.why];
  }
  return fates;
}

// The plain rule matches a marker's text wherever it stands, so it leaves no near miss. Under the
// anchored rules a line that goes is none either, save where the nested rule passes over a start
// of the open block's own pair.
TEST(ModelTest, NearMissesAreKeptLinesWhereAnchoredRulesLeftAStartMarker) {
  const Lines ex_and_show = {"\\begin{ex}", "\\end{ex}", "\\ifshow", "\\fi"};
  const Lines pair = {"%<*p>", "%</p>"};
  struct Case {
    const char* what;
    Lines markers;
    Lines lines;
    Rules rules;
    const char* fates;
    // How many times a block was opened, not how many runs of lines went. A move to another pair
    // keeps the block, so \begin{ex}, \ifshow, \fi is one block and the \ifshow and \fi after it a
    // second, though the five lines are one run.
    std::size_t blocks;
  };
  const Case cases[] = {
      {"the plain rule leaves none", pair, {"x %<*p>", "%</p>", "y"}, kPlain, "xx.", 1},
      {"whole lines: before a block and after it, not inside",
       pair,
       {"x %<*p>", "%<*p>", "y %<*p>", "%</p>", "a %<*p> b", " %<*p> "},
       kWholeLine,
       "wxxxwx",
       2},
      {"line start: an item before, a longer word, a word inside; end markers never",
       ex_and_show,
       {"\\item \\begin{ex}", "\\fill", "\\ifshowanswers", "\\newif\\ifshow", "\\fi",
        "  \\ifshowx % y", "x \\end{ex}"},
       kLineStart,
       "s.ls.l.",
       0},
      {"the line that closes a block was read with the block open",
       ex_and_show,
       {"\\begin{ex}", "\\end{ex} \\begin{ex}", "x \\begin{ex}"},
       kLineStart,
       "xxs",
       1},
      {"none after a block that never closes",
       pair,
       {"%<*p>", "x %<*p>", "y"},
       kWholeLine,
       "xxx",
       1},
      {"nested: the block's own start unseen inside it, and a nested start is no new block",
       ex_and_show,
       {"x \\begin{ex}", "\\begin{ex}", "y \\begin{ex}", "\\begin{ex}", "\\end{ex}", "\\end{ex}",
        "z \\ifshow", "\\ifshow", "\\fi"},
       kLineStartNested,
       "sxSxxxsxx",
       2},
      {"nested: the own start after the marker a line leads with, until the block closes",
       ex_and_show,
       {"\\begin{ex} \\begin{ex}", "x", "\\end{ex} \\begin{ex}", "\\end{ex}", "y"},
       kLineStartNested,
       "Sxx..",
       1},
      {"nested: another pair's start inside a block is its content",
       ex_and_show,
       {"\\begin{ex}", "y \\ifshow", "\\end{ex}"},
       kLineStartNested,
       "xxx",
       1},
      {"moves of an open block are no new blocks; a block closed and opened again is",
       ex_and_show,
       {"\\begin{ex}", "\\ifshow", "\\fi", "\\ifshow", "\\fi"},
       kLineStart,
       "xxxxx",
       2},
      {"a block opened and closed on one line counts",
       pair,
       {"%<*p> %</p>", "%<*p> x %</p>"},
       kPlain,
       "xx",
       2},
      {"an empty start marker is in no line",
       {"", "E", "%<*p>", "%</p>"},
       {"x", "a %<*p>"},
       kWholeLine,
       ".w",
       0},
      {"an odd list's last start marker counts", {"B"}, {"x B", "B"}, kWholeLine, "wx", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Reading reading = ReadBlocks(c.markers, c.lines, c.rules);
    EXPECT_EQ(Fates(reading), c.fates);
    EXPECT_EQ(reading.blocks, c.blocks);
  }

  // The warning names the last start marker in list order that the line
  // holds, wherever it stands in the line, and says why that one did not
  // match, whatever kept the others from it.
  const Lines two = {"%<*p>", "%</p>", "%<*q>", "%</q>"};
  // %<*q> stands first in the line but second in the list, and the list decides which start marker
  // is named.
  const Reading whole = ReadBlocks(two, {"x %<*q> %<*p>"}, kWholeLine);
  ASSERT_EQ(whole.near_misses.size(), 1u);
  EXPECT_EQ(whole.near_misses[0].marker, "%<*q>");
  // \ifa is a prefix of \ifab, so both texts are in \ifabc, where the later marker fails on the
  // word boundary. In \ifax \ifab the later one is a whole word in the wrong place, so the reason
  // given is that, not the longer word that kept \ifa out.
  const Lines prefixes = {"\\ifa", "\\fi", "\\ifab", "\\fi"};
  const Reading start = ReadBlocks(prefixes, {"y", "\\ifabc", "\\ifax \\ifab"}, kLineStart);
  ASSERT_EQ(start.near_misses.size(), 2u);
  EXPECT_EQ(start.near_misses[0].line, 2u);
  EXPECT_EQ(start.near_misses[0].marker, "\\ifab");
  EXPECT_EQ(start.near_misses[0].why, NearMiss::kInLongerWord);
  EXPECT_EQ(start.near_misses[1].line, 3u);
  EXPECT_EQ(start.near_misses[1].marker, "\\ifab");
  EXPECT_EQ(start.near_misses[1].why, NearMiss::kNotAtStart);
}

TEST(ModelTest, ArgumentsAreOptionsUpToTheDoubleDash) {
  // The empty argument and the second name, x.tex, change nothing: m.txt is the marker file. Short
  // options may be bundled, so -nr is -n and -r, and -h behind the names still counts.
  const Invocation bundle = ParseArguments({"", "-nr", "m.txt", "--check", "x.tex", "-h"});
  EXPECT_TRUE(bundle.dry_run && bundle.recursive && bundle.check && bundle.help);
  EXPECT_EQ(bundle.markers, "m.txt");
  const Invocation names = ParseArguments({"--diff", "--", "-n", "--check"});
  EXPECT_TRUE(names.diff);
  EXPECT_FALSE(names.dry_run || names.check);
  EXPECT_EQ(names.markers, "-n");
  EXPECT_EQ(ParseArguments({"-nx"}).markers, "-nx");
  EXPECT_EQ(ParseArguments({"-"}).markers, "-");
  // A long option must match exactly, so a value stuck to --dry-run makes it unknown. The first
  // unknown one is kept; --frob does not replace it.
  const Invocation unknown = ParseArguments({"--dry-run=yes", "m.txt", "--frob"});
  EXPECT_EQ(unknown.unknown, "--dry-run=yes");
  EXPECT_TRUE(ParseArguments({"--"}).any_option);

  const Invocation rules = ParseArguments({"m.txt", "--whole-line", "-n", "--nested"});
  EXPECT_TRUE(rules.rules.nested && rules.rules.whole_line && rules.dry_run);
  EXPECT_EQ(rules.markers, "m.txt");
  EXPECT_TRUE(ParseArguments({"--line-start", "m.txt"}).rules.line_start);
  EXPECT_FALSE(ParseArguments({"--line-start", "m.txt"}).rules.whole_line);
  EXPECT_EQ(ParseArguments({"m.txt", "--line_start"}).unknown, "--line_start");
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
  // Status 0 is a look that was carried out, 3 a check that found something left, and 2 a command
  // line that cannot be run, as with --nested and no marker file.
  const Case cases[] = {
      {{"-n", "m.txt"}, 0, "a.tex: 2-5 (4 lines)\nb.tex: 1-1 (1 line)\n"},
      {{"--nested", "-n", "m.txt"}, 0, "a.tex: 2-7 (6 lines)\nb.tex: 1-1 (1 line)\n"},
      // b.tex holds the start marker inside a longer line: under
      // --whole-line that is kept, and named as a near miss on a line of
      // its own; it has no run of lines to name.
      {{"--check", "m.txt", "--whole-line", "--nested"},
       3,
       "a.tex: 2-7 (6 lines)\nb.tex: 1 (1 line holds a "
       "start marker not matched)\n"},
      {{"--check", "--line-start", "m.txt"},
       3,
       "a.tex: 2-5 (4 lines)\nb.tex: 1 (1 line holds a "
       "start marker not matched)\n"},
      {{"--whole-line", "--diff", "m.txt"},
       0,
       "--- a/a.tex\n+++ b/a.tex\n@@ -1,8 +1,4 @@\n a\n-%<*p>\n- %<*p>\n-b\n-%</p>\n c\n"
       "   %</p>\n d\n"},
      {{"--nested"}, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Directory copy = dir;
    const Outcome outcome = RunCommand(copy, c.args);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(copy.files, dir.files);
  }
  const Outcome run = RunCommand(dir, {"--whole-line", "m.txt", "--nested"});
  EXPECT_EQ(run.status, 0);
  // The files are held in the order they were added: 0 is m.txt, 1 a.tex and 2 b.tex. No line of
  // b.tex goes, yet it is rewritten, as its LF line ends become CR LF.
  EXPECT_EQ(dir.files[1], "a\r\nd\r\n");
  EXPECT_EQ(dir.files[2], "a %<*p> %</p>\r\nb\r\n");
}

TEST(ModelTest, LooksCountNearMissesAsLeftAndSumUp) {
  Directory dir;
  dir.AddFile("m.txt", "\\begin{ex}\n\\end{ex}\n");
  dir.AddFile("a.tex", "a\n\\begin{ex}[b]\nx\n\\end{ex} % c\n\\item \\begin{ex}\n");
  dir.AddFile("b.tex", "y \\begin{ex}\r\nz \\begin{ex}\r\n");
  // A Ctrl-Z with nothing behind it only ends the file: a rewrite drops it,
  // but no text is left there.
  dir.AddFile("c.tex", "z\r\n\x1A");
  dir.AddFile("d.tex", "z\r\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    // In order: whether it is a check, files read, files counted, blocks, lines.
    Outcome::Summary summary;
  };
  const std::string a_near = "a.tex: 5 (1 line holds a start marker not matched)\n";
  const std::string b_near = "b.tex: 1, 2 (2 lines hold a start marker not matched)\n";
  const std::string c_cut = "c.tex: no lines removed, cut at a Ctrl-Z\n";
  // The count of 2 stands for different files. A dry run counts those whose bytes would change,
  // a.tex and c.tex; a check counts those with text left, a.tex and b.tex, and passes the bare
  // Ctrl-Z of c.tex. Under the plain rule a.tex has the blocks 2-4 and 5, and b.tex one open block
  // over 2 lines: 3 blocks, 4 + 2 = 6 lines.
  const Case cases[] = {
      {{"--line-start", "--check", "m.txt"},
       3,
       "a.tex: 2-4 (3 lines)\n" + a_near + b_near,
       {true, 4, 2, 1, 3}},
      {{"-n", "--line-start", "m.txt"}, 0, "a.tex: 2-4 (3 lines)\n" + c_cut, {false, 4, 2, 1, 3}},
      {{"-n", "--check", "--line-start", "m.txt"},
       3,
       "a.tex: 2-4 (3 lines)\n" + a_near + b_near + c_cut,
       {true, 4, 2, 1, 3}},
      // The diff takes the place of the check's listing.
      {{"--diff", "--check", "--line-start", "m.txt"},
       3,
       "--- a/a.tex\n+++ b/a.tex\n@@ -1,5 +1,2 @@\n a\n-\\begin{ex}[b]\n-x\n-\\end{ex} % c\n"
       " \\item \\begin{ex}\n",
       {true, 4, 2, 1, 3}},
      // Under the plain rules every marker's text counts: the last line of
      // a.tex opens a block that never closes.
      {{"--check", "m.txt"}, 3, "a.tex: 2-5 (4 lines)\nb.tex: 1-2 (2 lines)\n", {true, 4, 2, 3, 6}},
      {{"--check", "m.txt", "--whole-line"},
       3,
       "a.tex: 2, 5 (2 lines hold a start marker not "
       "matched)\n" +
           b_near,
       {true, 4, 2, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Directory copy = dir;
    const Outcome outcome = RunCommand(copy, c.args);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(outcome.warns);
    EXPECT_TRUE(outcome.summarised);
    // Compared as printed text; the 2 is the same number of warnings on both sides and has no part
    // in the result.
    EXPECT_EQ(SummaryLine(outcome.summary, 2), SummaryLine(c.summary, 2));
    EXPECT_EQ(outcome.order, (std::vector<std::string>{"a.tex", "b.tex", "c.tex", "d.tex"}));
  }

  EXPECT_EQ(SummaryLine({true, 12, 3, 41, 530}, 2),
            "texsnip: 12 files read, 3 with private text left: 41 blocks, 530 lines to remove; "
            "2 warnings\n");
  EXPECT_EQ(SummaryLine({false, 1, 1, 1, 1}, 1),
            "texsnip: 1 file read, 1 would change: 1 block, 1 line to remove; 1 warning\n");
  EXPECT_EQ(SummaryLine({false, 0, 0, 0, 0}, 0),
            "texsnip: 0 files read, 0 would change: 0 blocks, 0 lines to remove; 0 warnings\n");

  // A rewrite keeps the near misses and says so in a warning of its own,
  // which is no look's summary.
  const Outcome run = RunCommand(dir, {"--line-start", "m.txt"});
  EXPECT_EQ(run.status, 0);
  EXPECT_FALSE(run.summarised);
  EXPECT_FALSE(run.warns);
  EXPECT_TRUE(run.counts_near_misses);
  EXPECT_EQ(run.changes.at("b.tex").near_misses.size(), 2u);
  EXPECT_EQ(dir.files[1], "a\r\n\\item \\begin{ex}\r\n");
  EXPECT_EQ(dir.files[2], "y \\begin{ex}\r\nz \\begin{ex}\r\n");
  EXPECT_EQ(dir.files[3], "z\r\n");
}

TEST(ModelTest, ACheckPassesATextThatEndsAtACtrlZWithNothingBehindIt) {
  struct Case {
    const char* bytes;
    int status;
    const char* out;
    std::size_t counted;
  };
  // A single Ctrl-Z as the last byte passes, since nothing is hidden behind it. A second Ctrl-Z or
  // a bare CR LF behind the first is already something, so the check ends with 3 and counts the
  // file.
  const Case cases[] = {
      {"x\r\n\x1A", 0, "nothing private left\n", 0},
      {"\x1A", 0, "nothing private left\n", 0},
      {"x\r\n\x1A\x1A", 3, "a.tex: no lines removed, cut at a Ctrl-Z\n", 1},
      {"x\r\n\x1A\r\n", 3, "a.tex: no lines removed, cut at a Ctrl-Z\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.bytes)));
    Directory dir;
    dir.AddFile("m.txt", "B\nE\n");
    dir.AddFile("a.tex", c.bytes);
    const Outcome outcome = RunCommand(dir, {"--check", "m.txt"});
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.summary.counted, c.counted);
    // The dry run names the file either way: its bytes would change.
    EXPECT_EQ(RunCommand(dir, {"-n", "m.txt"}).out, "a.tex: no lines removed, cut at a Ctrl-Z\n");
  }
}

TEST(ModelTest, CommandLinesThatCannotRunEndWithTheUsage) {
  const std::string usage =
      "Usage: texsnip [OPTION]... MARKERS\nTry \"texsnip --help\" for more.\n";
  struct Case {
    std::vector<std::string> args;
    std::string first;
  };
  // In the second row --whole-line comes after the double dash and is a name, so it does not clash
  // with --line-start.
  const Case cases[] = {
      {{"--whole-line", "--line-start", "m.txt"},
       "texsnip: --whole-line and --line-start cannot be used together\n"},
      {{"--line-start", "-n", "--", "m.txt", "--whole-line"}, ""},
      // An unknown option is said first, wherever it stands; the two rules
      // before a missing marker file.
      {{"--line-start", "--whole-line", "m.txt", "--frob"}, "texsnip: unknown option --frob\n"},
      {{"--line-start", "--whole-line"},
       "texsnip: --whole-line and --line-start cannot be used together\n"},
      {{"--line-start"}, "texsnip: no marker file named\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Directory dir;
    dir.AddFile("m.txt", "B\nE\n");
    dir.AddFile("a.tex", "B\n");
    const Outcome outcome = RunCommand(dir, c.args);
    if (c.first.empty()) {
      EXPECT_EQ(outcome.status, 0);
      EXPECT_EQ(outcome.err, "");
      EXPECT_TRUE(outcome.summarised);
      continue;
    }
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, c.first + usage);
    EXPECT_FALSE(outcome.summarised);
  }
  // The one message whose line end stays CR LF on every system.
  Directory empty;
  const Outcome missing = RunCommand(empty, {"--check", "m.txt"});
  EXPECT_EQ(missing.out, "There is no file m.txt\r\n");
  EXPECT_FALSE(missing.summarised);
}

// B, _x and a come in byte order, 0x42, 0x5F, 0x61, and z.tex of the top directory comes before
// them. .git is not entered, and neither are the links la and a/up, of which the second would lead
// back to the top.
TEST(ModelTest, WalkSweepsOwnFilesFirstThenSubdirectoriesByByteOrder) {
  Directory dir;
  dir.AddFile("m.tex", "B\nE\n");
  dir.AddFile("z.tex", "B\n");
  for (const char* name : {"a", "B", "_x", ".git"}) {
    dir.AddDir(name);
    dir.AddFile(std::string(name) + "/c.tex", "B\n");
  }
  dir.AddDir("a/d");
  dir.AddFile("a/d/e.tex", "B\n");
  // A second name of the marker file: it is missing from the list expected below, although its
  // name is another.
  dir.AddHardLink("a/hm.tex", "m.tex");
  dir.AddLink("a/up", "..");
  dir.AddLink("la", "a");
  // The bare-name rule holds at the top only: a/d's m.tex is a source.
  dir.AddFile("a/d/m.tex", "B\n");
  Directory before = dir;
  const Outcome outcome = RunCommand(dir, {"-rn", "m.tex"}, '\\');
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out,
            "z.tex: 1-1 (1 line)\nB\\c.tex: 1-1 (1 line)\n_x\\c.tex: 1-1 (1 line)\n"
            "a\\c.tex: 1-1 (1 line)\na\\d\\e.tex: 1-1 (1 line)\na\\d\\m.tex: 1-1 (1 line)\n");
  EXPECT_TRUE(outcome.touches_nothing);
  EXPECT_EQ(dir.files, before.files);

  std::string key;
  // Step by step: la leads to a, up from there to the top, la to a again, d and .. back to a, then
  // c.tex.
  ASSERT_TRUE(dir.Resolve("la/up/la/d/../c.tex", &key));
  EXPECT_EQ(key, "a/c.tex");
  EXPECT_EQ(dir.FileOf("a/hm.tex"), dir.FileOf("./m.tex"));
  EXPECT_FALSE(dir.ExistsAsNonDirectory("la"));
}

}  // namespace
}  // namespace model
