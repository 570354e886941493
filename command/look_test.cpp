#include "command/look.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "markers/survey.h"
#include "tests/model/model.h"
#include "tests/temp_dir.h"

namespace command {
namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

TEST(ChangeLineTest, NamesWhatWouldChange) {
  markers::SurveyResult result;
  EXPECT_EQ(ChangeLine("a.tex", result), "") << "a file that stays as it is";
  result.changed = true;
  EXPECT_EQ(ChangeLine("a.tex", result), "a.tex: no lines removed, line ends only");
  result.cut = true;
  EXPECT_EQ(ChangeLine("a.tex", result), "a.tex: no lines removed, cut at a Ctrl-Z");
  // The same result is filled in step by step, so changed and cut are still set here: once there
  // are removed ranges, the line names them and not the Ctrl-Z.
  result.removed = {{41, 41}};
  result.removed_lines = 1;
  EXPECT_EQ(ChangeLine("sub/a.tex", result), "sub/a.tex: 41-41 (1 line)");
  // Ranges include both ends: 12-30 is 19 lines and 41-41 is one, hence the 20 below.
  result.removed = {{12, 30}, {41, 41}};
  result.removed_lines = 20;
  EXPECT_EQ(ChangeLine("paper.tex", result), "paper.tex: 12-30, 41-41 (20 lines)");
}

TEST(WarningLinesTest, PutTheFileAndLineFirst) {
  markers::SurveyResult result;
  result.warnings = {{2, "one"}, {10, "two"}};
  EXPECT_EQ(WarningLines("d/a.tex", result),
            (std::vector<std::string>{"d/a.tex:2: warning: one", "d/a.tex:10: warning: two"}));
}

// Each side's name as git writes it, which "patch -p1" and "git apply"
// read back whole: a TAB ends a name with a blank or a TAB in it, where
// patch would otherwise stop at the blank, and a name with a control byte
// is quoted so that no byte of it can break the line.
TEST(DiffHeaderTest, NamesEachFileSoThatPatchToolsReadItWhole) {
  const struct {
    std::string name;
    std::string header;
  } cases[] = {
      {"paper.tex", "--- a/paper.tex\n+++ b/paper.tex\n"},
      {"chapters/results.tex", "--- a/chapters/results.tex\n+++ b/chapters/results.tex\n"},
      {"my paper.tex", "--- a/my paper.tex\t\n+++ b/my paper.tex\t\n"},
      {"my dir/p.tex", "--- a/my dir/p.tex\t\n+++ b/my dir/p.tex\t\n"},
      {"trail .tex", "--- a/trail .tex\t\n+++ b/trail .tex\t\n"},
      // Quotes and backslashes are escaped only inside quotes: outside
      // them neither tool reads an escape.
      {"back\\slash.tex", "--- a/back\\slash.tex\n+++ b/back\\slash.tex\n"},
      {"fake\\t.tex", "--- a/fake\\t.tex\n+++ b/fake\\t.tex\n"},
      {"say \"hi\".tex", "--- a/say \"hi\".tex\t\n+++ b/say \"hi\".tex\t\n"},
      {"\"q\".tex", "--- a/\"q\".tex\n+++ b/\"q\".tex\n"},
      {"caf\xc3\xa9.tex", "--- a/caf\xc3\xa9.tex\n+++ b/caf\xc3\xa9.tex\n"},
      // A TAB is a control byte and a blank at once.
      {"tab\tname.tex", "--- \"a/tab\\tname.tex\"\t\n+++ \"b/tab\\tname.tex\"\t\n"},
      {"new\nline.tex", "--- \"a/new\\nline.tex\"\n+++ \"b/new\\nline.tex\"\n"},
      {"dir\n/s.tex", "--- \"a/dir\\n/s.tex\"\n+++ \"b/dir\\n/s.tex\"\n"},
      {"\a\b\t\n\v\f\r.tex",
       "--- \"a/\\a\\b\\t\\n\\v\\f\\r.tex\"\t\n+++ \"b/\\a\\b\\t\\n\\v\\f\\r.tex\"\t\n"},
      {std::string("\x01\x06\x0e\x1b\x1f\x7f.tex"),
       "--- \"a/\\001\\006\\016\\033\\037\\177.tex\"\n"
       "+++ \"b/\\001\\006\\016\\033\\037\\177.tex\"\n"},
      {"esc\x1b[2J \"of\\\" it.tex",
       "--- \"a/esc\\033[2J \\\"of\\\\\\\" it.tex\"\t\n"
       "+++ \"b/esc\\033[2J \\\"of\\\\\\\" it.tex\"\t\n"},
      // Bytes from 0x80 up stay raw, quoted or not.
      {"caf\xc3\xa9\r\xff.tex",
       "--- \"a/caf\xc3\xa9\\r\xff.tex\"\n+++ \"b/caf\xc3\xa9\\r\xff.tex\"\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DiffHeader(c.name), c.header) << testing::PrintToString(c.name);
  }
}

// The diff's own lines name the file by DiffHeader.
TEST(DiffWriterTest, OpensWithTheFilesHeader) {
  const TempDir dir;
  WriteFile(dir / "a.tex", "BEGIN END\n");
  const markers::MarkerList markers = {"BEGIN", "END"};
  const markers::MarkerSearch search(markers);
  markers::FileSurvey survey(search, {});
  std::string out;
  DiffWriter diff([&out](const char* data, std::size_t size) { out.append(data, size); });
  markers::SurveyResult result;
  ASSERT_TRUE(SurveyAndDiff(survey, dir / "a.tex", "my dir/tab\t.tex", &result, diff));
  EXPECT_EQ(out,
            "--- \"a/my dir/tab\\t.tex\"\t\n+++ \"b/my dir/tab\\t.tex\"\t\n@@ -1 +0,0 @@\n"
            "-BEGIN END\n");
}

std::string DiffOf(const std::string& bytes, std::size_t buffer_size = 256 * 1024) {
  const TempDir dir;
  WriteFile(dir / "a.tex", bytes);
  const markers::MarkerList markers = {"BEGIN", "END"};
  const markers::MarkerSearch search(markers);
  markers::FileSurvey survey(search, {}, buffer_size);
  std::string out;
  DiffWriter diff([&out](const char* data, std::size_t size) { out.append(data, size); });
  markers::SurveyResult result;
  EXPECT_TRUE(SurveyAndDiff(survey, dir / "a.tex", "d/a.tex", &result, diff));
  return out;
}

TEST(DiffWriterTest, WritesUnifiedHunks) {
  const struct {
    const char* label;
    std::string bytes;
    std::string diff;
  } cases[] = {
      {"nothing removed", "a\nb\n", ""},
      {"line ends alone are left out", "a\nb\rc", ""},
      {"context on both sides", "1\n2\n3\n4\nBEGIN\nx\nEND\n5\n6\n7\n8\n",
       "--- a/d/a.tex\n+++ b/d/a.tex\n@@ -2,9 +2,6 @@\n 2\n 3\n 4\n-BEGIN\n-x\n-END\n 5\n 6\n 7\n"},
      {"at the start, CRs dropped", "BEGIN\r\nEND\r\na\r\nb\rB\r\nc\r\nd\r\n",
       "--- a/d/a.tex\n+++ b/d/a.tex\n@@ -1,5 +1,3 @@\n-BEGIN\n-END\n a\n bB\n c\n"},
      {"the whole file", "BEGIN\nEND\n",
       "--- a/d/a.tex\n+++ b/d/a.tex\n@@ -1,2 +0,0 @@\n-BEGIN\n-END\n"},
      {"one line of one", "BEGIN END", "--- a/d/a.tex\n+++ b/d/a.tex\n@@ -1 +0,0 @@\n-BEGIN END\n"},
      {"six lines apart make one hunk", "BEGIN END\n1\n2\n3\n4\n5\n6\nBEGIN END\n",
       "--- a/d/a.tex\n+++ b/d/a.tex\n@@ -1,8 +1,6 @@\n-BEGIN END\n 1\n 2\n 3\n 4\n 5\n 6\n"
       "-BEGIN END\n"},
      {"seven lines apart make two", "BEGIN END\n1\n2\n3\n4\n5\n6\n7\nBEGIN END\n",
       "--- a/d/a.tex\n+++ b/d/a.tex\n@@ -1,4 +1,3 @@\n-BEGIN END\n 1\n 2\n 3\n"
       "@@ -6,4 +5,3 @@\n 5\n 6\n 7\n-BEGIN END\n"},
  };
  for (const auto& c : cases) {
    // Some of the texts are longer than 16 bytes; the diff must come out the same whatever buffer
    // the survey is given.
    for (const std::size_t buffer_size : {std::size_t{16}, std::size_t{256 * 1024}}) {
      EXPECT_EQ(DiffOf(c.bytes, buffer_size), c.diff) << c.label << ", buffer " << buffer_size;
    }
  }
}

// A unified diff made the plain way: every line within three of a removed
// one is shown, and each stretch of shown lines is a hunk.
std::string PlainDiff(const model::Lines& lines, const std::vector<bool>& removed) {
  const std::size_t n = lines.size();
  std::vector<bool> shown(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    if (!removed[i]) continue;
    // The test for i >= 3 keeps the unsigned subtraction from wrapping near the start.
    for (std::size_t j = i >= 3 ? i - 3 : 0; j < n && j <= i + 3; ++j) shown[j] = true;
  }
  std::string out;
  std::size_t removed_before = 0;
  for (std::size_t i = 0; i < n;) {
    if (!shown[i]) {
      removed_before += removed[i] ? 1 : 0;
      ++i;
      continue;
    }
    std::size_t end = i;
    std::size_t kept = 0;
    std::string body;
    for (; end < n && shown[end]; ++end) {
      body += (removed[end] ? "-" : " ") + lines[end] + "\n";
      kept += removed[end] ? 0 : 1;
    }
    const auto range = [](std::size_t first, std::size_t count) {
      return count == 1 ? std::to_string(first)
                        : std::to_string(first) + "," + std::to_string(count);
    };
    // The new file's number is the old one less the lines removed earlier. A hunk that keeps
    // nothing names the line before it: a file of one removed line gives 0 + 1 - 0 - 1, so "+0,0".
    const std::size_t new_first = i + 1 - removed_before - (kept == 0 ? 1 : 0);
    out += "@@ -" + range(i + 1, end - i) + " +" + range(new_first, kept) + " @@\n" + body;
    // Added only after the header is built, which must count just the removals before this hunk.
    for (std::size_t j = i; j < end; ++j) removed_before += removed[j] ? 1 : 0;
    i = end;
  }
  return out.empty() ? out : "--- a/d/a.tex\n+++ b/d/a.tex\n" + out;
}

TEST(DiffWriterTest, ShowsWhatThePlainDiffShows) {
  // Half of the pieces are line ends, so lines stay short and markers often share a line or stand
  // close together.
  const std::vector<std::string> pieces = {"BEGIN", "END", "x", "y", "\n", "\n", "\n", "\r\n"};
  std::mt19937 random(5);
  const markers::MarkerList markers = {"BEGIN", "END"};
  for (int round = 0; round < 300; ++round) {
    std::string bytes;
    for (std::size_t n = random() % 120; n > 0; --n) bytes += pieces[random() % pieces.size()];
    const model::Lines lines = model::ReadLines(bytes);
    // The model strips line by line, so a line is removed exactly when
    // it adds nothing to the lines kept of the text up to it.
    std::vector<bool> removed(lines.size(), false);
    std::size_t kept_before = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const model::Lines prefix(lines.begin(), lines.begin() + static_cast<long>(i) + 1);
      // For BEGIN, x, END, y the sizes are 0, 0, 0, 1, so the first three lines count as removed.
      const std::size_t kept = model::StripLines(markers, prefix).size();
      removed[i] = kept == kept_before;
      kept_before = kept;
    }
    for (const std::size_t buffer_size : {std::size_t{16}, std::size_t{256 * 1024}}) {
      ASSERT_EQ(DiffOf(bytes, buffer_size), PlainDiff(lines, removed))
          << testing::PrintToString(bytes);
    }
  }
}

// Hands the survey's lines on to a diff and notes, after each handing, the
// last line handed and how much of the diff has gone out by then.
class Watch : public markers::SurveyObserver {
 public:
  Watch(DiffWriter& diff, const std::string& out) : diff_(diff), out_(out) {}
  void Lines(const char* begin, const char* end, std::uint64_t first, bool kept) override {
    diff_.Lines(begin, end, first, kept);
    const auto lfs = static_cast<std::uint64_t>(std::count(begin, end, '\n'));
    Note(first + lfs - (end[-1] == '\n' ? 1 : 0));
  }
  void Line(std::string_view line, std::uint64_t number, bool kept) override {
    diff_.Line(line, number, kept);
    Note(number);
  }
  std::vector<std::pair<std::uint64_t, std::size_t>> notes;

 private:
  void Note(std::uint64_t last) { notes.emplace_back(last, out_.size()); }
  DiffWriter& diff_;
  const std::string& out_;
};

// However long a block, the diff holds back less than a piece of it: each
// piece goes out once it is full, and the pieces join into the whole diff.
TEST(DiffWriterTest, WritesEachPieceOnceItIsFull) {
  std::string bytes = "a\nb\nc\nd\nBEGIN\n";
  for (int line = 6; line <= 205; ++line) bytes += "line " + std::to_string(line) + "\n";
  // A line longer than most pieces, and one the exact rule reads.
  bytes += std::string(300, 'w') + "\nEND\r\ne\nf\ng\nh\n";
  for (int line = 212; line <= 230; ++line) bytes += "\n";
  bytes += "x BEGIN END\ny\n";
  const markers::MarkerList markers = {"BEGIN", "END"};
  const std::string expected = model::Diff("d/a.tex", markers, bytes);
  const TempDir dir;
  WriteFile(dir / "a.tex", bytes);
  const markers::MarkerSearch search(markers);
  for (const std::size_t buffer_size : {std::size_t{16}, std::size_t{256 * 1024}}) {
    for (const std::size_t piece_size :
         {std::size_t{1}, std::size_t{5}, std::size_t{64}, DiffWriter::kPieceSize}) {
      SCOPED_TRACE("buffer " + std::to_string(buffer_size) + ", piece " +
                   std::to_string(piece_size));
      std::string out;
      std::vector<std::size_t> pieces;
      DiffWriter diff(
          [&](const char* data, std::size_t size) {
            out.append(data, size);
            pieces.push_back(size);
          },
          piece_size);
      markers::FileSurvey survey(search, {}, buffer_size);
      markers::SurveyResult first;
      ASSERT_TRUE(survey.Survey(dir / "a.tex", &first));
      diff.Start("d/a.tex", first);
      Watch watch(diff, out);
      markers::SurveyResult again;
      survey.SurveyAgain(dir / "a.tex", first, &again, &watch);
      diff.Finish();
      EXPECT_EQ(out, expected);
      for (const std::size_t size : pieces) {
        ASSERT_TRUE(size > 0 && size <= piece_size) << size;
      }
      for (const auto& [last, written] : watch.notes) {
        if (last < 6 || last > 205) continue;
        const std::string shown = "\n-line " + std::to_string(last) + "\n";
        const std::size_t due = expected.find(shown) + shown.size();
        ASSERT_LE(written, due) << "line " << last;
        ASSERT_LT(due - written, piece_size) << "line " << last;
      }
    }
  }
}

}  // namespace
}  // namespace command
