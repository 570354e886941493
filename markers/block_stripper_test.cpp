// The block rules line by line: flat and nested blocks, each match rule,
// and the near misses that anchored rules leave.

#include "markers/block_stripper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace markers {
namespace {

using Lines = std::vector<std::string>;

// Checks the stripper by feeding it short lists of lines and comparing what it keeps with a
// hand-written answer. Strip collects the kept lines of one case, while NearMisses also records
// the numbers of the lines that report a near miss. Block state carries over from line to line, so
// both helpers build a new stripper on every call and feed it the lines in file order. The tables
// run through these helpers under flat and nested rules and under the different match rules; the
// last two tests query the stripper's state and Occurs directly.
Lines Strip(const MarkerList& markers, const Lines& lines, Rules rules = {}) {
  BlockStripper stripper(markers, rules);
  Lines kept;
  for (const std::string& line : lines) {
    // Keep both answers and advances the block state, so dropped lines have to be fed too: a
    // closing line is itself dropped, yet it is what lets the next line through.
    if (stripper.Keep(line)) kept.push_back(line);
  }
  return kept;
}

// `markers` is read as pairs: an even index starts a block and the index after it ends that block.
// `kept` is the complete expected output in order, and `name` is printed when a case fails.
struct Case {
  const char* name;
  MarkerList markers;
  Lines lines;
  Lines kept;
};

const MarkerList kBeginEnd = {"BEGIN", "END"};
// The start markers sit at indexes 0 and 2, so a block opened by B1 has open pair 2 and looks for
// its end at index 3.
const MarkerList kTwoPairs = {"A1", "A2", "B1", "B2"};

// Flat rules keep no depth, so BEGIN, BEGIN, END closes at the first END. With "B1 A1" both starts
// occur and index 2 beats index 0 whatever their order in the line, so A2 is dropped as content
// and only B2 closes. The end test takes no account of position either: "END BEGIN" opens and
// closes on one line, and the next line is kept. In the odd list, ODD has index 2 and its end
// would be index 3, past the last entry, so its block runs to the end.
TEST(BlockStripperTest, RemovesMarkedBlocks) {
  const Case cases[] = {
      {"block removed with its marker lines",
       kBeginEnd,
       {"x", "BEGIN", "y", "END", "z"},
       {"x", "z"}},
      {"start and end on one line", kBeginEnd, {"x", "a BEGIN b END c", "y"}, {"x", "y"}},
      {"end anywhere on the start line closes it",
       kBeginEnd,
       {"END BEGIN", "y", "END", "z"},
       {"y", "END", "z"}},
      {"end with no block open is kept", kBeginEnd, {"END", "x"}, {"END", "x"}},
      {"unclosed block runs to the end", kBeginEnd, {"x", "BEGIN", "y"}, {"x"}},
      {"markers match anywhere", kBeginEnd, {"  % BEGIN here", "y", "%%END%%", "z"}, {"z"}},
      {"letter case matters", kBeginEnd, {"begin", "x"}, {"begin", "x"}},
      {"start inside a block reopens nothing new",
       kBeginEnd,
       {"BEGIN", "BEGIN", "END", "x", "END"},
       {"x", "END"}},
      {"later pair moves the block", kTwoPairs, {"A1", "B1", "A2", "B2", "z"}, {"z"}},
      {"last start marker in list order wins", kTwoPairs, {"B1 A1", "A2", "B2", "z"}, {"z"}},
      {"the earlier pair's end no longer closes, even on the same line",
       kTwoPairs,
       {"A1", "B1 A2", "x", "B2", "z"},
       {"z"}},
      {"each pair closes its own block",
       kTwoPairs,
       {"A1", "x", "A2", "k", "B1", "y", "B2", "m"},
       {"k", "m"}},
      {"no markers keeps everything", {}, {"a", "", "b"}, {"a", "", "b"}},
      {"empty start marker never opens",
       {"", "END", "B", "E"},
       {"x", "END", "B", "E", "y"},
       {"x", "END", "y"}},
      {"empty end marker never closes", {"BEGIN", ""}, {"x", "BEGIN", "y", "", "z"}, {"x"}},
      {"empty end marker left by a later start",
       {"A", "", "B", "E"},
       {"A", "x", "B", "y", "E", "z"},
       {"z"}},
      {"blank entry shifts the pairing",
       {"", "BEGIN", "END", "x"},
       {"BEGIN", "a", "END", "b", "x", "c"},
       {"BEGIN", "a", "c"}},
      {"odd list: last start marker never closes",
       {"BEGIN", "END", "ODD"},
       {"a", "ODD", "END", "b"},
       {"a"}},
      {"odd list: earlier pairs still work",
       {"BEGIN", "END", "ODD"},
       {"BEGIN", "x", "END", "k", "ODD", "y"},
       {"k"}},
      {"odd list of one", {"ODD"}, {"ODD", "x"}, {}},
      {"marker inside another", {"<<", ">>", "<<<", ">>>"}, {"<<<", ">>", "x", ">>>", "y"}, {"y"}},
  };
  // EXPECT_EQ lets the loop go on after a failure, so one run reports all the failing cases, each
  // by its name.
  for (const Case& c : cases) EXPECT_EQ(Strip(c.markers, c.lines), c.kept) << c.name;
}

const MarkerList kEnvironments = {"\\begin{proof}", "\\end{proof}", "\\begin{figure}",
                                  "\\end{figure}"};

// Depth decides where a block ends. BEGIN, BEGIN, a, END, b, END gives depths 1, 2, 2, 1, 1, 0, so
// b goes too; flat rules would stop at the first END. Order within a line counts here: an opening
// "END BEGIN" leaves depth 1, because the END stands before the start, but the same line met
// inside a block at depth 1 reaches 0 at its END and the BEGIN after it opens nothing.
TEST(BlockStripperTest, NestedBlocksEndWhereTheirPairBalances) {
  // Only the nesting is set; the match rule stays at its default, under which a marker counts
  // anywhere in a line.
  const Rules nested{Nesting::kNested};
  const Case cases[] = {
      {"same pair nested",
       kBeginEnd,
       {"x", "BEGIN", "BEGIN", "a", "END", "b", "END", "y"},
       {"x", "y"}},
      {"three deep", kBeginEnd, {"BEGIN", "BEGIN", "BEGIN", "END", "END", "k", "END", "y"}, {"y"}},
      {"another pair inside is content",
       kEnvironments,
       {"p", "\\begin{proof}", "\\begin{figure}", "f", "\\end{figure}", "q", "\\end{proof}", "r"},
       {"p", "r"}},
      {"another pair's end alone is content too",
       kEnvironments,
       {"\\begin{proof}", "\\end{figure}", "q", "\\end{proof}", "r"},
       {"r"}},
      {"start and end on one line", kBeginEnd, {"x", "a BEGIN b END c", "y"}, {"x", "y"}},
      {"two starts on the opening line", kBeginEnd, {"BEGIN BEGIN", "END", "k", "END", "y"}, {"y"}},
      {"an end before the opening start belongs to what came before",
       kBeginEnd,
       {"END BEGIN", "k", "END", "y"},
       {"y"}},
      {"starts and ends counted along a line",
       kBeginEnd,
       {"BEGIN", "BEGIN END BEGIN", "k", "END", "END", "y"},
       {"y"}},
      {"the line that balances ends the block, whatever follows on it",
       kBeginEnd,
       {"BEGIN", "END BEGIN", "k", "END", "y"},
       {"k", "END", "y"}},
      {"unbalanced runs to the end", kBeginEnd, {"x", "BEGIN", "BEGIN", "END", "y"}, {"x"}},
      {"outside a block the last start in list order wins",
       kTwoPairs,
       {"B1 A1", "A2", "k", "B2", "z"},
       {"z"}},
      {"a start that is also the end closes, as the longer or the same",
       {"%%", "%%"},
       {"x", "%%", "a", "%%", "y"},
       {"x", "y"}},
      {"an end marker holding the start counts as the end",
       {"<x", "<x/>"},
       {"<x", "<x", "<x/>", "k", "<x/>", "y"},
       {"y"}},
      {"empty end never closes", {"BEGIN", ""}, {"x", "BEGIN", "END", "y"}, {"x"}},
      {"odd list: the last start never closes", {"BEGIN", "END", "ODD"}, {"ODD", "END", "y"}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Strip(c.markers, c.lines, nested), c.kept) << c.name;
  // Without the rule the same lines come out as they always did.
  EXPECT_EQ(Strip(kBeginEnd, {"x", "BEGIN", "BEGIN", "a", "END", "b", "END", "y"}),
            (Lines{"x", "b", "END", "y"}));
}

// A marker inside a longer line does nothing here, in either direction: "a BEGIN b" opens no block
// and "y END" does not close one. When S is listed at indexes 0 and 2, the later entry wins, so E1
// is content and E2 closes.
TEST(BlockStripperTest, WholeLineMarkersMatchOnlyTheirOwnLine) {
  const Rules whole{Nesting::kFlat, Match::kWholeLine};
  // The string built with an explicit length of 5 begins with a NUL byte; without the length the
  // constructor would stop there and yield an empty line, and the block would never close.
  const Case cases[] = {
      {"the marker alone", kBeginEnd, {"x", "BEGIN", "y", "END", "z"}, {"x", "z"}},
      {"blanks and control bytes around it",
       kBeginEnd,
       {" \tBEGIN \x01", "y", std::string("\0END\x1F", 5), "z"},
       {"z"}},
      {"inside a longer line it is text",
       kBeginEnd,
       {"a BEGIN b", "x", "BEGIN", "y END", "END", "z"},
       {"a BEGIN b", "x", "z"}},
      {"a blank inside is kept",
       {"BEGIN X", "END"},
       {"BEGIN  X", "BEGIN X", "END", "z"},
       {"BEGIN  X", "z"}},
      {"letter case matters", kBeginEnd, {"begin", "x"}, {"begin", "x"}},
      {"a start line moves the block, not a start in a line",
       kTwoPairs,
       {"A1", "x B1", "A2", "k", "B1", "A2", "B2", "z"},
       {"k", "z"}},
      {"the same marker twice in the list: the later pair",
       {"S", "E1", "S", "E2"},
       {"S", "E1", "E2", "z"},
       {"z"}},
      {"an empty line is no empty marker",
       {"", "END", "BEGIN", ""},
       {"", "x", "BEGIN", "", "y"},
       {"", "x"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Strip(c.markers, c.lines, whole), c.kept) << c.name;
}

// Only lines that consist of the marker change the depth. "\begin{proof} inner" leaves it at 1, so
// the first "\end{proof}" already closes the block and the second one is kept as text. When start
// and end are the same text, three such lines open, close and open again, so the last line is lost
// to an unclosed block.
TEST(BlockStripperTest, NestedWholeLineBlocks) {
  const Rules both{Nesting::kNested, Match::kWholeLine};
  const Case cases[] = {
      {"nested whole lines",
       kEnvironments,
       {"\\begin{proof}", "  \\begin{proof}", "\\end{proof}  ", "k", "\\end{proof}", "z"},
       {"z"}},
      {"a marker inside a longer line neither opens nor balances",
       kEnvironments,
       {"\\begin{proof}", "\\begin{proof} inner", "\\end{proof}", "z", "\\end{proof}"},
       {"z", "\\end{proof}"}},
      {"another pair inside is content",
       kEnvironments,
       {"\\begin{proof}", "\\begin{figure}", "\\end{proof}", "z"},
       {"z"}},
      {"a start that is also the end toggles", {"%%", "%%"}, {"x", "%%", "%%", "%%", "y"}, {"x"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Strip(c.markers, c.lines, both), c.kept) << c.name;
}

// The lines of `lines` (counted from 1) that the stripper names as near
// misses, and in `*kept` those it keeps.
std::vector<std::size_t> NearMisses(const MarkerList& markers, Rules rules, const Lines& lines,
                                    Lines* kept = nullptr) {
  BlockStripper stripper(markers, rules);
  std::vector<std::size_t> near_misses;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Keep has to stay the left operand: with `kept` null, testing the pointer first would skip
    // the call, and the stripper would never see the line.
    if (stripper.Keep(lines[i]) && kept != nullptr) kept->push_back(lines[i]);
    // Read after Keep, which resets the near miss on each line. Index 0 is a valid start marker,
    // hence the test for >= 0. A dropped line can be listed as well, since a near miss inside a
    // nested block belongs to a line that goes.
    if (stripper.NearMiss() >= 0) near_misses.push_back(i + 1);
  }
  return near_misses;
}

// The lines that authors write around a marker: options in brackets, a
// label or a comment after it, blanks before it; and the near misses that
// stay, each of which the stripper names.
TEST(BlockStripperTest, LineStartMarkersMatchWhereTheLineBegins) {
  // One pair starts with a marker ending in a brace, the other with one ending in a letter,
  // because the rule treats them differently: "\begin{proof}x" still opens, while "\ifanswersfoo"
  // does not open and "\fill" does not close.
  const MarkerList proofs = {"\\begin{proof}", "\\end{proof}", "\\ifanswers", "\\fi"};
  const Rules start{Nesting::kFlat, Match::kLineStart};
  const Rules nested_start{Nesting::kNested, Match::kLineStart};
  const struct {
    const char* name;
    Rules rules;
    Lines lines;
    Lines kept;
    std::vector<std::size_t> near_misses;  // lines counted from 1
  } cases[] = {
      {"options in brackets",
       start,
       {"\\begin{proof}[Sketch]", "x", "\\end{proof}", "z"},
       {"z"},
       {}},
      {"a label after the marker",
       start,
       {"a", "\\begin{proof}\\label{p:1}", "x", "\\end{proof}", "z"},
       {"a", "z"},
       {}},
      {"blanks and control bytes before it",
       start,
       {" \t\x01\\begin{proof}", "x", "  \\end{proof}", "z"},
       {"z"},
       {}},
      {"a comment after the end marker",
       start,
       {"\\begin{proof}", "x", "\\end{proof} % why", "z"},
       {"z"},
       {}},
      {"text before the marker keeps the line, and says so",
       start,
       {"\\item \\begin{proof}", "x", "\\end{proof}", "z"},
       {"\\item \\begin{proof}", "x", "\\end{proof}", "z"},
       {1}},
      {"a letter after a marker that ends in one",
       start,
       {"\\ifanswersfoo", "\\ifanswers", "\\fill", "x", "\\fi % answers", "z"},
       {"\\ifanswersfoo", "z"},
       {1}},
      {"a control word that contains the marker",
       start,
       {"\\newif\\ifanswers", "x", "\\fi"},
       {"\\newif\\ifanswers", "x", "\\fi"},
       {1}},
      {"no letter after a marker that ends in another byte",
       start,
       {"\\begin{proof}x", "y", "\\end{proof}z", "k"},
       {"k"},
       {}},
      {"an end marker not at the start does not close",
       start,
       {"\\begin{proof}", "x \\end{proof}", "\\end{proof}", "z"},
       {"z"},
       {}},
      {"inside a block a start marker's text is no near miss",
       start,
       {"\\begin{proof}", "see \\begin{proof}", "\\end{proof}", "z"},
       {"z"},
       {}},
      {"a line that begins with another pair's start moves the block",
       start,
       {"\\begin{proof}", "\\ifanswers", "\\end{proof}", "\\fi", "z"},
       {"z"},
       {}},
      {"nested: the pair balances by lines that begin with it",
       nested_start,
       {"\\begin{proof}[A]", "\\begin{proof}[B]", "\\end{proof}", "x", "\\end{proof} % A", "z"},
       {"z"},
       {}},
      {"nested: a marker inside a line neither opens nor balances, and says so",
       nested_start,
       {"\\begin{proof}", "see \\begin{proof}", "\\end{proof}", "z"},
       {"z"},
       {2}},
      {"nested: the block's own start after the marker a line leads with",
       nested_start,
       {"\\begin{proof} \\begin{proof}", "\\begin{proof}", "\\end{proof} \\begin{proof}", "x",
        "\\end{proof}", "secret", "\\end{proof}", "z"},
       {"secret", "\\end{proof}", "z"},
       {1, 3}},
      {"nested: after the end marker that closes the block it is no inner block",
       nested_start,
       {"\\begin{proof}", "\\end{proof} \\begin{proof}", "z"},
       {"z"},
       {}},
      {"nested: another pair's start inside a block is its content",
       nested_start,
       {"\\begin{proof}", "see \\ifanswers", "\\end{proof}", "z"},
       {"z"},
       {}},
      {"nested: a near miss outside any block",
       nested_start,
       {"\\item \\begin{proof}", "\\end{proof}", "z"},
       {"\\item \\begin{proof}", "\\end{proof}", "z"},
       {1}},
  };
  for (const auto& c : cases) {
    // Declared inside the loop because NearMisses appends to it; lines left from an earlier case
    // would spoil the comparison. It is filled by the call in the next check, so the two checks
    // cannot trade places.
    Lines kept;
    EXPECT_EQ(NearMisses(proofs, c.rules, c.lines, &kept), c.near_misses) << c.name;
    EXPECT_EQ(kept, c.kept) << c.name;
  }
}

// The same lines under whole-line rules miss more, and each miss is named;
// the plain rules miss nothing.
TEST(BlockStripperTest, OnlyAnchoredRulesHaveNearMisses) {
  const Lines lines = {"\\begin{proof}[Sketch]", "x", "\\end{proof}", "a BEGIN"};
  const MarkerList markers = {"\\begin{proof}", "\\end{proof}", "BEGIN", "END"};
  const struct {
    Rules rules;
    std::vector<std::size_t> near_misses;
  } cases[] = {
      {Rules{}, {}},
      {Rules{Nesting::kFlat, Match::kWholeLine}, {1, 4}},
      {Rules{Nesting::kFlat, Match::kLineStart}, {4}},
      {Rules{Nesting::kNested, Match::kWholeLine}, {1, 4}},
  };
  for (const auto& c : cases) {
    // The kept lines are not asked for, so the pointer stays null. The casts are needed because a
    // scoped enum does not convert to a number by itself when streamed.
    EXPECT_EQ(NearMisses(markers, c.rules, lines), c.near_misses)
        << "nesting " << static_cast<int>(c.rules.nesting) << ", match "
        << static_cast<int>(c.rules.match);
  }
}

TEST(BlockStripperTest, ExposesItsState) {
  BlockStripper stripper(kTwoPairs);
  EXPECT_FALSE(stripper.Dropping());
  EXPECT_EQ(stripper.OpenPair(), -1);
  stripper.Keep("B1 A1");
  EXPECT_TRUE(stripper.Dropping());
  // The value is an index into the marker list, not a count of pairs: B1 is entry 2.
  EXPECT_EQ(stripper.OpenPair(), 2);
  stripper.Keep("B2");
  // Only the dropping flag is checked after the close. The stripper does not reset the open pair,
  // which remains 2 until another start marker changes it, so callers need Dropping to know
  // whether a block is open.
  EXPECT_FALSE(stripper.Dropping());
}

// An ordinary substring search finds the empty string in any text, so without this rule a blank
// entry at an even index would open a block on every line.
TEST(OccursTest, EmptyMarkerOccursNowhere) {
  EXPECT_FALSE(Occurs("", ""));
  EXPECT_FALSE(Occurs("", "x"));
  EXPECT_TRUE(Occurs("x", "axb"));
  // Explicit lengths keep the NUL bytes in both strings; built from the bare literals they would
  // be "" and "a", and the marker would occur nowhere.
  EXPECT_TRUE(Occurs(std::string("\0", 1), std::string("a\0", 2)));
  EXPECT_FALSE(Occurs("ab", "a"));
}

}  // namespace
}  // namespace markers
