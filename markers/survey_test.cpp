// The survey: what it tells of a rewrite, the warnings it gives under each
// rule, and the files it reads in place of others.

#include "markers/survey.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/model/model.h"
#include "tests/temp_dir.h"
#include "textlines/errors.h"

namespace markers {
namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

using Runs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Buffer sizes that put block boundaries inside and between lines, and the
// one a run uses.
constexpr std::size_t kBufferSizes[] = {16, 23, 64, textlines::LineReader::kDefaultBufferSize};

// Writes the bytes to a.tex in a directory of its own and surveys that file, so a case depends on
// nothing but its markers, bytes, buffer size and rules. The default rules are flat and find a
// marker anywhere in a line. The result comes back by value and outlives the directory, the search
// and the survey.
SurveyResult SurveyBytes(const MarkerList& markers, const std::string& bytes,
                         std::size_t buffer_size = textlines::LineReader::kDefaultBufferSize,
                         Rules rules = {}) {
  const TempDir dir;
  WriteFile(dir / "a.tex", bytes);
  // The survey keeps a reference to the search, so the search is declared first: locals are
  // destroyed in reverse order, and the survey goes before what it refers to.
  const MarkerSearch search(markers);
  FileSurvey survey(search, rules, buffer_size);
  SurveyResult result;
  // An EXPECT and not an ASSERT, since a fatal assertion returns without a value and does not
  // compile in a function that returns one. After a failure here the caller's own checks run on
  // whatever the result holds.
  EXPECT_TRUE(survey.Survey(dir / "a.tex", &result));
  return result;
}

// Puts the warnings into one string, a "line: text" row for each in the order the survey gave
// them. Comparing that string checks the line numbers, wording, count and order at once, and an
// empty string stands for no warnings.
std::string Shown(const std::vector<Warning>& warnings) {
  std::string text;
  for (const Warning& warning : warnings)
    text += std::to_string(warning.line) + ": " + warning.text + "\n";
  return text;
}

TEST(FileSurveyTest, TellsWhatARewriteWouldDo) {
  const MarkerList markers = {"BEGIN", "END", "X1", "X2", "LONE"};
  const struct {
    const char* label;
    // The Ctrl-Z case splits its literal right after \x1A. B is a hex digit, so written in one
    // piece the escape would swallow the B of BEGIN.
    std::string bytes;
    Runs removed;
    // Can be true with no run removed: a line that ends in a bare LF, a last line without a
    // terminator and a lone CR all count as changes, while a file with CR LF throughout stays as
    // it is.
    bool changed;
    // The BEGIN behind the Ctrl-Z is no longer part of the text, so that case expects a cut and
    // yet no run and no warning.
    bool cut;
    std::string warnings;
  } cases[] = {
      {"one block", "x\nBEGIN\ny\nEND\nz\n", {{2, 4}}, true, false, ""},
      {"start and end on one line",
       "x\r\na BEGIN b END c\r\ny\r\n",
       {{2, 2}},
       true,
       false,
       "2: \"a\" before \"BEGIN\" goes with the block\n"
       "2: \"c\" after \"END\" goes with the block\n"},
      {"adjacent blocks make one run",
       "BEGIN\r\nEND\r\nX1\r\nX2\r\nz\r\n",
       {{1, 4}},
       true,
       false,
       ""},
      {"blocks apart", "BEGIN\nEND\nk\nX1 X2\n", {{1, 2}, {4, 4}}, true, false, ""},
      {"CR LF throughout", "a\r\nb\r\n", {}, false, false, ""},
      {"an empty file", "", {}, false, false, ""},
      {"an LF alone", "a\r\nb\n", {}, true, false, ""},
      {"no terminator at the end", "a\r\nb", {}, true, false, ""},
      {"a lone CR", "a\r\nb\rc\r\n", {}, true, false, ""},
      {"a lone CR at the end", "a\r\nb\r", {}, true, false, ""},
      {"a Ctrl-Z that ends the text",
       "a\r\n\x1A"
       "BEGIN\r\n",
       {},
       true,
       true,
       ""},
      {"a lone CR inside an end marker", "BEGIN\nEN\rD\nz\r\n", {{1, 2}}, true, false, ""},
      {"a block that never closes",
       "x\nBEGIN\ny\n",
       {{2, 3}},
       true,
       false,
       "2: the block that \"BEGIN\" opens here never closes: it runs to the end of the file "
       "(line 3)\n"},
      {"a start inside a block starts it again",
       "BEGIN\nX1\nEND\nX2\nEND\n",
       {{1, 4}},
       true,
       false,
       "1: the block that \"BEGIN\" opens here is still open at line 2, where \"X1\" starts it "
       "again: only \"X2\" closes it from here\n"
       "3: \"END\" inside the block that \"X1\" opened at line 2 belongs to another pair and does "
       "not close it\n"},
      {"the same start again",
       "BEGIN\nBEGIN\nEND\nEND\n",
       {{1, 3}},
       true,
       false,
       "1: the block that \"BEGIN\" opens here is still open at line 2, where \"BEGIN\" starts "
       "it again: only \"END\" closes it from here\n"},
      {"a start with no end marker",
       "BEGIN\nLONE\nEND\n",
       {{1, 3}},
       true,
       false,
       "1: the block that \"BEGIN\" opens here is still open at line 2, where \"LONE\" starts it "
       "again: nothing closes it from here\n"
       "1: the block that \"BEGIN\" opens here never closes: it runs to the end of the file (line "
       "3)\n"
       "3: \"END\" inside the block that \"LONE\" opened at line 2 belongs to another pair and "
       "does not close it\n"},
      {"another pair's end among removed lines",
       "BEGIN\na\nb X2 c\nd\nEND\n",
       {{1, 5}},
       true,
       false,
       "3: \"X2\" inside the block that \"BEGIN\" opened at line 1 belongs to another pair and "
       "does not close it\n"},
      {"the document's frame",
       "BEGIN\n\\end{document}\nEND\n\\begin{document}\n",
       {{1, 3}},
       true,
       false,
       "2: the block that \"BEGIN\" opened at line 1 removes \\end{document}\n"},
      {"the frame on the line that opens",
       "\\begin{document} BEGIN\nEND\n",
       {{1, 2}},
       true,
       false,
       "1: the block that \"BEGIN\" opened at line 1 removes \\begin{document}\n"
       "1: \"\\begin{document}\" before \"BEGIN\" goes with the block\n"},
  };
  // Where the reads part the file must not show in the result, so the expected values are the same
  // for all the buffer sizes. The small ones split markers and CR LF pairs across reads.
  for (const auto& c : cases) {
    for (const std::size_t buffer_size : kBufferSizes) {
      const SurveyResult result = SurveyBytes(markers, c.bytes, buffer_size);
      const std::string where = std::string(c.label) + ", buffer " + std::to_string(buffer_size);
      EXPECT_EQ(result.removed, c.removed) << where;
      std::uint64_t lines = 0;
      // The expected count comes from the runs, with both ends included: {1, 2} and {4, 4} give 2
      // + 1 = 3 lines.
      for (const auto& run : c.removed) lines += run.second - run.first + 1;
      EXPECT_EQ(result.removed_lines, lines) << where;
      EXPECT_EQ(result.changed, c.changed) << where;
      EXPECT_EQ(result.cut, c.cut) << where;
      EXPECT_EQ(Shown(result.warnings), c.warnings) << where;
    }
  }
}

// Nested, the markers of other pairs are a block's content and warn of
// nothing; a depth that never returns to zero still does.
TEST(FileSurveyTest, WarnsByTheRulesInForce) {
  const MarkerList markers = {"BEGIN", "END", "X1", "X2"};
  const Rules nested{Nesting::kNested};
  const Rules whole_line{Nesting::kFlat, Match::kWholeLine};
  const struct {
    const char* label;
    std::string bytes;
    Rules rules;
    Runs removed;
    std::string warnings;
  } cases[] = {
      {"another pair inside a nested block", "BEGIN\nX1\nX2\nEND\nz\n", nested, {{1, 4}}, ""},
      {"another pair's end inside a nested block", "BEGIN\nX2\nEND\nz\n", nested, {{1, 3}}, ""},
      {"a nested block that never balances",
       "z\nBEGIN\nBEGIN\nEND\n",
       nested,
       {{2, 4}},
       "2: the block that \"BEGIN\" opens here never closes: it runs to the end of the file "
       "(line 4)\n"},
      {"an end marker inside a longer line is no marker",
       "BEGIN\na X2 b\nX2\nEND\n",
       whole_line,
       {{1, 4}},
       "3: \"X2\" inside the block that \"BEGIN\" opened at line 1 belongs to another pair and "
       "does not close it\n"},
      {"a start inside a longer line starts nothing",
       "BEGIN\na X1\nEND\n",
       whole_line,
       {{1, 3}},
       ""},
  };
  // The rules vary by case here, so they are passed on explicitly; the buffer sizes are run
  // through as above, because a warning depends on state carried from one read to the next.
  for (const auto& c : cases) {
    for (const std::size_t buffer_size : kBufferSizes) {
      const SurveyResult result = SurveyBytes(markers, c.bytes, buffer_size, c.rules);
      EXPECT_EQ(result.removed, c.removed) << c.label << ", buffer " << buffer_size;
      EXPECT_EQ(Shown(result.warnings), c.warnings) << c.label << ", buffer " << buffer_size;
    }
  }
}

// What an author can act on: text that goes with a block beside its
// marker, a start marker that the anchored rules leave, each kind of doubt
// once per block and where it began.
TEST(FileSurveyTest, WarnsAtTheLineToMend) {
  const MarkerList proofs = {"\\begin{proof}", "\\end{proof}", "\\ifshow", "\\fi"};
  const MarkerList exercises = {"\\begin{exercise}", "\\end{exercise}", "\\exsol{%", "}"};
  const MarkerList pairs = {"BEGIN", "END", "X1", "X2"};
  const Rules plain{};
  const Rules whole{Nesting::kFlat, Match::kWholeLine};
  // A marker has to lead its line, though blanks may stand before it, and a control word must end
  // where the marker does: \ifshowall does not start a block for \ifshow, nor does \fill hold an
  // end marker \fi.
  const Rules start{Nesting::kFlat, Match::kLineStart};
  const struct {
    const char* label;
    MarkerList markers;
    Rules rules;
    // The two long texts pin the cut at 40 bytes. "w", the escape byte and "[2J" make 5 bytes, so
    // 35 more w's are shown, and an escaped byte counts as one. In the other, 39 a's and a
    // two-byte character make 41 bytes: a cut at 40 would split the character, so it is left out
    // whole.
    std::string bytes;
    // Text beside a marker is warned of only when something is lost with it. Blanks, an optional
    // argument such as [Sketch] and a TeX comment behind or before a marker give no warning.
    std::string warnings;
    // Counts the openings from the state where no block is open, so a start that moves an open
    // block adds nothing: "BEGIN, X1, X1, X2" is one block. A line that only nearly matches opens
    // none and gives 0.
    std::uint64_t blocks;
    std::vector<std::uint64_t> near_misses;
  } cases[] = {
      {"text before a start marker",
       proofs,
       plain,
       "a\n\\item \\begin{proof}\nx\n\\end{proof}\n",
       "2: \"\\item\" before \"\\begin{proof}\" goes with the block\n",
       1,
       {}},
      {"text after an end marker",
       proofs,
       start,
       "\\begin{proof}\nx\n\\end{proof}. Next\n",
       "3: \". Next\" after \"\\end{proof}\" goes with the block\n",
       1,
       {}},
      {"blanks and a comment beside the markers lose nothing",
       proofs,
       plain,
       "  \\begin{proof}[Sketch]\nx\n\\end{proof}  % why\n% \\begin{proof}\n\\end{proof}\n",
       "",
       2,
       {}},
      {"long text is cut, control bytes escaped",
       proofs,
       plain,
       "w\x1b[2J" + std::string(60, 'w') + " \\begin{proof}\n\\end{proof}\n",
       "1: \"w\\x1b[2J" + std::string(35, 'w') +
           "...\" before \"\\begin{proof}\" goes with the "
           "block\n",
       1,
       {}},
      {"a cut never splits a character",
       proofs,
       plain,
       std::string(39, 'a') + "\xc3\xa9 \\begin{proof}\n\\end{proof}\n",
       "1: \"" + std::string(39, 'a') + "...\" before \"\\begin{proof}\" goes with the block\n",
       1,
       {}},
      {"a start and an end on one line",
       proofs,
       plain,
       "see \\begin{proof} x \\end{proof} after\n",
       "1: \"see\" before \"\\begin{proof}\" goes with the block\n"
       "1: \"after\" after \"\\end{proof}\" goes with the block\n",
       1,
       {}},
      {"whole lines: a marker line with more on it stays, and says so",
       proofs,
       whole,
       "\\begin{proof}[Sketch]\nx\n\\end{proof}\n",
       "1: the line holds \"\\begin{proof}\" but not as a whole line: not removed\n",
       0,
       {1}},
      {"line starts: text before the marker, and a longer control word",
       proofs,
       start,
       "\\item \\begin{proof}\n\\ifshowall\n\\fill\n",
       "1: the line holds \"\\begin{proof}\" but not at its start: not removed\n"
       "2: the line holds \"\\ifshow\" but only inside a longer word: not removed\n",
       0,
       {1, 2}},
      {"line starts: an end marker met so is no near miss",
       proofs,
       start,
       "a \\fi\n\\fill\n",
       "",
       0,
       {}},
      {"line starts: inside a block a start marker's text is no near miss",
       proofs,
       start,
       "\\begin{proof}\nsee \\begin{proof}\n\\end{proof}\n",
       "",
       1,
       {}},
      {"nested: an inner start the rule does not see ends the block early",
       proofs,
       Rules{Nesting::kNested, Match::kWholeLine},
       "\\begin{proof}\n\\begin{proof}[Base case]\nx\n\\end{proof}\ny\n\\end{proof}\n",
       "2: the line holds \"\\begin{proof}\" but not as a whole line: it opens no inner block, so "
       "the block may end too early\n",
       1,
       {2}},
      {"nested line starts: an unseen inner start after an end marker",
       proofs,
       Rules{Nesting::kNested, Match::kLineStart},
       "\\begin{proof}\n\\begin{proof}\n\\end{proof} "
       "\\begin{proof}\nx\n\\end{proof}\ny\n\\end{proof}\n",
       "3: the line holds \"\\begin{proof}\" but not at its start: it opens no inner block, so "
       "the block may end too early\n",
       1,
       {3}},
      {"line starts: another pair's end marker only where it leads the line",
       proofs,
       start,
       "\\begin{proof}\n\\fill\n  x \\fi y\n  \\fi\n\\end{proof}\n",
       "4: \"\\fi\" inside the block that \"\\begin{proof}\" opened at line 1 belongs to another "
       "pair and does not close it\n",
       1,
       {}},
      {"control bytes inside a marker are escaped",
       {"a\x1b[31mb", "E\x01F"},
       whole,
       "x a\x1b[31mb y\n",
       "1: the line holds \"a\\x1b[31mb\" but not as a whole line: not removed\n",
       0,
       {1}},
      {"another pair's end on the block's own lines, and once inside it",
       exercises,
       plain,
       "\\begin{exercise}\na}\nb}\nc}\n\\end{exercise}\n\\begin{exercise}\n\\end{exercise}\n",
       "2: \"}\" inside the block that \"\\begin{exercise}\" opened at line 1 belongs to another "
       "pair and does not close it; 2 more lines of the block hold one too, the last at line 4\n",
       2,
       {}},
      {"one more of the same kind",
       exercises,
       plain,
       "\\begin{exercise}\na}\nb}\n\\end{exercise}\n",
       "2: \"}\" inside the block that \"\\begin{exercise}\" opened at line 1 belongs to another "
       "pair and does not close it; 1 more line of the block holds one too, the last at line 3\n",
       1,
       {}},
      {"a block started twice, named where it opened",
       pairs,
       plain,
       "BEGIN\nX1\nX1\nX2\n",
       "1: the block that \"BEGIN\" opens here is still open at line 2, where \"X1\" starts it "
       "again: only \"X2\" closes it from here; 1 more line starts it again, the last at line 3\n",
       1,
       {}},
      {"a block started again, named where it opened",
       pairs,
       plain,
       "z\nBEGIN\nX1\nX1\nX1\nX2\n",
       "2: the block that \"BEGIN\" opens here is still open at line 3, where \"X1\" starts it "
       "again: only \"X2\" closes it from here; 2 more lines start it again, the last at line 5\n",
       1,
       {}},
      {"a run-away block opened inside a longer control word",
       proofs,
       plain,
       "\\newif\\ifshow\nx\n\\ifshow\ny\n\\fi\n",
       "1: \"\\newif\" before \"\\ifshow\" goes with the block\n"
       "1: the block that \"\\ifshow\" opens here is still open at line 3, where \"\\ifshow\" "
       "starts "
       "it again: only \"\\fi\" closes it from here\n",
       1,
       {}},
      {"the document's end, once per block",
       pairs,
       plain,
       "BEGIN\n\\end{document}\n\\end{document}\nEND\nBEGIN\n\\end{document}\nEND\n",
       "2: the block that \"BEGIN\" opened at line 1 removes \\end{document}\n"
       "6: the block that \"BEGIN\" opened at line 5 removes \\end{document}\n",
       2,
       {}},
  };
  for (const auto& c : cases) {
    for (const std::size_t buffer_size : kBufferSizes) {
      const SurveyResult result = SurveyBytes(c.markers, c.bytes, buffer_size, c.rules);
      const std::string where = std::string(c.label) + ", buffer " + std::to_string(buffer_size);
      // The three are checked side by side because they are kept separately: near misses are
      // listed by line number as well as warned of, and a block is counted whether or not it has a
      // warning.
      EXPECT_EQ(Shown(result.warnings), c.warnings) << where;
      EXPECT_EQ(result.blocks, c.blocks) << where;
      EXPECT_EQ(result.near_misses, c.near_misses) << where;
    }
  }
}

// A file of near misses gets a warning for each of the first hundred, the
// rest counted into the last; the check still learns of every one.
TEST(FileSurveyTest, CountsNearMissesBeyondAHundredIntoOneWarning) {
  const MarkerList markers = {"BEGIN", "END"};
  std::string bytes;
  // Each line is 8 bytes, so the text is 824 bytes against the buffer of 64 used below. The count
  // of near misses has to survive many reads to come out right.
  for (int i = 0; i < 103; ++i) bytes += "x BEGIN\n";
  const SurveyResult result =
      SurveyBytes(markers, bytes, 64, Rules{Nesting::kFlat, Match::kLineStart});
  // Fatal on a mismatch, because the checks below call back(), which is undefined on an empty
  // vector.
  ASSERT_EQ(result.warnings.size(), 100u);
  EXPECT_EQ(result.near_misses.size(), 103u);
  EXPECT_EQ(result.warnings.back().line, 100u);
  EXPECT_EQ(result.warnings.back().text,
            "the line holds \"BEGIN\" but not at its start: not removed; 3 more lines hold a start "
            "marker not matched, the last at line 103");
}

// A Ctrl-Z that only ends the file hides nothing; one with any byte behind
// it does, wherever the reads part the file.
TEST(FileSurveyTest, TellsWhetherBytesFollowTheCtrlZ) {
  const MarkerList markers = {"BEGIN", "END"};
  // With a read of 16 the byte behind the Ctrl-Z is the first one of the next read, so whether
  // anything follows can only be told by reading on after the text has ended.
  const std::string text = "fifteen bytes\r\n";  // a Ctrl-Z after it ends a read of 16
  const struct {
    std::string bytes;
    // Any byte counts, even a line end or a second Ctrl-Z. Only a Ctrl-Z that is the last byte of
    // the file gives false.
    bool behind;
  } cases[] = {
      {text + "\x1A", false},    {text + "\x1A" + "x", true},
      {text + "\x1A\x1A", true}, {"\x1A", false},
      {"\x1A\r\n", true},        {text + "\x1A" + std::string(100, 'y'), true},
  };
  for (const auto& c : cases) {
    for (const std::size_t buffer_size : kBufferSizes) {
      const SurveyResult result = SurveyBytes(markers, c.bytes, buffer_size);
      // True for all the cases, since each holds a Ctrl-Z; only what comes after it differs.
      EXPECT_TRUE(result.cut) << c.bytes.size() << ", buffer " << buffer_size;
      EXPECT_EQ(result.cut_with_bytes, c.behind) << c.bytes.size() << ", buffer " << buffer_size;
    }
  }
}

// Whole lines: the end marker a removed line is, even where a shorter one
// begins at the same byte. Each block has a warning of its own.
TEST(FileSurveyTest, WholeLineWarnsOfTheEndMarkerTheLineIs) {
  const MarkerList markers = {"%<a", "%>a", "%<b", "%>", "%<c", "%>c"};
  const SurveyResult result = SurveyBytes(markers, "x\n%<c\n%>a\na %>c b\n%>c\n%<c\n %> \n%>c\ny\n",
                                          textlines::LineReader::kDefaultBufferSize,
                                          Rules{Nesting::kFlat, Match::kWholeLine});
  EXPECT_EQ(result.removed, (Runs{{2, 8}}));
  EXPECT_EQ(Shown(result.warnings),
            "3: \"%>a\" inside the block that \"%<c\" opened at line 2 belongs to another pair "
            "and does not close it\n"
            "7: \"%>\" inside the block that \"%<c\" opened at line 6 belongs to another pair and "
            "does not close it\n");
}

TEST(FileSurveyTest, PassesOverWhatARewritePassesOver) {
  const TempDir dir;
  WriteFile(dir / "a.tex", "BEGIN\nEND\n");
  WriteFile(dir / "m.tex", "BEGIN\nEND\n");
  const MarkerList markers = {"BEGIN", "END"};
  const MarkerSearch search(markers);
  FileSurvey survey(search);
  SurveyResult result;
  // The path exists but leads to no regular file, which is reported by the return value and not by
  // an exception.
  EXPECT_FALSE(survey.Survey(dir.path(), &result)) << "a directory";
  platform::FileVersion marker_file;
  // VersionOf returns 0 on success. Without a valid version the key below would identify nothing,
  // so a failure ends the test.
  ASSERT_EQ(platform::VersionOf(dir / "m.tex", &marker_file), 0);
  // The file is skipped by its key and not by its name, so any other name that leads to it is
  // passed over as well.
  survey.Skip(marker_file.Key());
  EXPECT_FALSE(survey.Survey(dir / "m.tex", &result)) << "the skipped file";
  EXPECT_TRUE(result.removed.empty());
  // A file passed over leaves the survey fit for the next one, and the skip applies to m.tex alone
  // although both files hold the same bytes.
  EXPECT_TRUE(survey.Survey(dir / "a.tex", &result));
  EXPECT_EQ(result.removed, (Runs{{1, 2}}));
}

TEST(FileSurveyTest, ReadsAFileFromWhereItsOldBytesWait) {
  const TempDir dir;
  WriteFile(dir / "a.tex", "torn\r\n");
  WriteFile(dir / "journal", "header:x\nBEGIN\ny\nEND\n:trailer");
  const MarkerList markers = {"BEGIN", "END"};
  const MarkerSearch search(markers);
  FileSurvey survey(search);
  platform::FileVersion file;
  ASSERT_EQ(platform::VersionOf(dir / "a.tex", &file), 0);
  survey.ReadInstead(file.Key(), dir / "journal", 7, 15);
  SurveyResult result;
  ASSERT_TRUE(survey.Survey(dir / "a.tex", &result));
  // The bytes in a.tex itself are one line without a marker, so this run can only come from the
  // journal.
  EXPECT_EQ(result.removed, (Runs{{2, 4}}));
}

// Counts the lines it learns, and makes a change to the file the first
// time it learns one, while the survey still reads the file.
class Counter : public SurveyObserver {
 public:
  explicit Counter(std::function<void()> on_first_line) : on_first_line_(on_first_line) {}
  // Counts line feeds, as a run of raw lines comes without its number of lines. A last line
  // without a terminator would not be counted; the texts surveyed through this class all end in
  // LF.
  void Lines(const char* begin, const char* end, std::uint64_t, bool) override {
    Learn(static_cast<std::size_t>(std::count(begin, end, '\n')));
  }
  // A line reaches the observer either here or within a run given to Lines, so both have to feed
  // the same count.
  void Line(std::string_view, std::uint64_t, bool) override { Learn(1); }
  std::size_t lines = 0;

 private:
  void Learn(std::size_t count) {
    // The callback runs before the count grows, so a count of zero marks the first call. It
    // rewrites the file while the survey is still in the middle of it.
    if (lines == 0 && on_first_line_) on_first_line_();
    lines += count;
  }
  std::function<void()> on_first_line_;
};

// A caller that shows a second survey's lines under what the first one
// counted (a diff under its hunk headers) is never handed another file's
// lines, and never goes through the end of a file that changed in between.
TEST(FileSurveyTest, SurveyAgainReadsOnlyWhatTheFirstSurveyRead) {
  const std::string bytes = "x\nBEGIN\ny\nEND\nz\n";
  const MarkerList markers = {"BEGIN", "END"};
  const MarkerSearch search(markers);
  // kBefore changes things between the two surveys. kWhileRead waits for the first line that the
  // second one hands out, by which time the file has been opened and its version checked.
  enum When { kBefore, kWhileRead };
  const struct {
    const char* label;
    When when;
    // Gets the first result as well as the directory, so a case can falsify what was recorded and
    // leave the file alone. The version then still matches, and only the comparison of the lines
    // can fail.
    std::function<void(const TempDir&, SurveyResult*)> change;
    bool fails;
    // Tells the two points of failure apart: a version that differs on opening is refused before
    // the observer learns a line, while the other checks can only fail after the last one. For the
    // case that does not fail it simply expects lines.
    bool lines_before_failure;
  } cases[] = {
      {"left as it was", kBefore, [](const TempDir&, SurveyResult*) {}, false, true},
      {"written since", kBefore,
       [](const TempDir& dir, SurveyResult*) { WriteFile(dir / "a.tex", "x\nBEGIN\nEND\n"); }, true,
       false},
      {"another file renamed over it", kBefore,
       [&bytes](const TempDir& dir, SurveyResult*) {
         // The same bytes under a new file, so the content gives nothing away and only the file's
         // identity shows the change.
         WriteFile(dir / "new.tex", bytes);
         std::filesystem::rename(dir / "new.tex", dir / "a.tex");
       },
       true, false},
      {"appended to while it is read", kWhileRead,
       [&bytes](const TempDir& dir, SurveyResult*) { WriteFile(dir / "a.tex", bytes + "w\n"); },
       true, true},
      // Read whole before the change, the lines are those of the first
      // survey; only the file's version tells.
      {"written while it is read, its lines alike", kWhileRead,
       [](const TempDir& dir, SurveyResult*) { WriteFile(dir / "a.tex", "x\nBEGIN\n\nEND\nz\n"); },
       true, true},
      // Changes too quick for a file system's clock show only in the lines.
      {"other runs removed", kBefore,
       [](const TempDir&, SurveyResult* first) {
         first->removed = {{2, 3}};
       },
       true, true},
      {"another number of lines", kBefore,
       [](const TempDir&, SurveyResult* first) { ++first->lines; }, true, true},
  };
  for (const auto& c : cases) {
    // The text is exactly 16 bytes long, so it just fills the small buffer, while the large one
    // has room to spare.
    for (const std::size_t buffer_size : {std::size_t{16}, std::size_t{256 * 1024}}) {
      SCOPED_TRACE(std::string(c.label) + ", buffer " + std::to_string(buffer_size));
      const TempDir dir;
      WriteFile(dir / "a.tex", bytes);
      FileSurvey survey(search, {}, buffer_size);
      SurveyResult first;
      ASSERT_TRUE(survey.Survey(dir / "a.tex", &first));
      EXPECT_EQ(first.lines, 5u);
      // This has to come after the first survey, which must have seen the file as it was, and
      // before the second one opens it.
      if (c.when == kBefore) c.change(dir, &first);
      // Captures by reference, which holds because the observer is called only while SurveyAgain
      // runs and the directory, the first result and the case all outlive that call.
      Counter counter([&] {
        if (c.when == kWhileRead) c.change(dir, &first);
      });
      SurveyResult again;
      if (c.fails) {
        EXPECT_THROW(survey.SurveyAgain(dir / "a.tex", first, &again, &counter),
                     textlines::EWriteError);
      } else {
        survey.SurveyAgain(dir / "a.tex", first, &again, &counter);
        EXPECT_EQ(again.removed, first.removed);
      }
      // Checked whether or not the call threw. For a file that was written or replaced beforehand
      // the count must still be zero, or a caller would already have shown lines of the wrong
      // file.
      EXPECT_EQ(counter.lines > 0, c.lines_before_failure);
    }
  }
}

// The runs removed, taken from the model's lines, for texts made of the
// pieces that matter to the rules and the line model.
TEST(FileSurveyTest, RemovesWhatTheModelRemoves) {
  // An odd list, so "B" has no end marker, and it also begins where "BEGIN" does. The random texts
  // thus reach blocks that run to the end of the file and markers that overlap.
  const MarkerList markers = {"%<*p>", "%</p>", "BEGIN", "END", "B"};
  const std::vector<std::string> pieces = {"%<*p>", "%</p>", "BEGIN", "END", "B", "x",
                                           "\n",    "\n",    "\r\n",  "\r",  " ", "\x1A"};
  // A fixed seed: the standard fixes the sequence of mt19937, so each run tries the same texts and
  // a failure can be repeated.
  std::mt19937 random(17);
  for (int round = 0; round < 400; ++round) {
    std::string bytes;
    // Draws 0 to 59 pieces, so an empty file can come up too. The line feed is in the list twice,
    // which makes it twice as likely as any other piece and keeps the lines short.
    for (std::size_t n = random() % 60; n > 0; --n) bytes += pieces[random() % pieces.size()];
    const model::Lines lines = model::ReadLines(bytes);
    const model::Lines kept = model::StripLines(markers, lines);
    // Compares whole files and not lines, so it also catches rewritten line ends, dropped CRs and
    // a cut at a Ctrl-Z, which the comparison of the lines kept cannot show.
    const bool changed = model::StripFile(markers, bytes) != bytes;
    for (const std::size_t buffer_size : {std::size_t{16}, std::size_t{256 * 1024}}) {
      const SurveyResult result = SurveyBytes(markers, bytes, buffer_size);
      model::Lines left;
      std::size_t next = 0;
      // Rebuilds the lines kept from the runs in one pass, which relies on the runs being in file
      // order and apart from each other. Index i is line i + 1, and a run is left behind once its
      // last line lies before that.
      for (std::size_t i = 0; i < lines.size(); ++i) {
        while (next < result.removed.size() && result.removed[next].second < i + 1) ++next;
        const bool removed = next < result.removed.size() && result.removed[next].first <= i + 1;
        if (!removed) left.push_back(lines[i]);
      }
      // Stops at the first text that differs and prints it with its control bytes escaped, since a
      // raw CR or Ctrl-Z could not be read from the output.
      ASSERT_EQ(left, kept) << testing::PrintToString(bytes);
      ASSERT_EQ(result.changed, changed) << testing::PrintToString(bytes);
    }
  }
}

}  // namespace
}  // namespace markers
