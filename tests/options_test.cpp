// The options that look before they cut, and the walk through
// subdirectories, driven as a user drives them: each invocation's exact
// output, status and effect on the files.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "tests/command_fixture.h"
#include "tests/model/model.h"
#include "tests/report_match.h"

namespace testing_support {
namespace {

// What a file of each kind would lose, in one working directory.
const char kPrivate[] = "%<*private>\n%</private>\n";
const char kOpenBlock[] = "x\r\n%<*private>\r\nopen\r\n";
const char kClean[] = "clean\r\n";
const char kLineEnds[] = "y\n";

std::string UsageError(const std::string& problem) {
  return Printed("texsnip: " + problem +
                 "\nUsage: texsnip [OPTION]... MARKERS\nTry \"texsnip --help\" for more.\n");
}

std::string Sep() { return OnWindows() ? "\\" : "/"; }

class OptionsTest : public CommandTest {
 protected:
  // a.tex loses lines 3-5, b.tex stays as it is, c.tex changes its line
  // ends, w.tex holds a block that never closes, and sub/ holds a source of
  // its own that only a walk reaches.
  void SetUp() override {
    CommandTest::SetUp();
    if (IsSkipped()) return;
    Write("m.txt", kPrivate);
    Write("a.tex", kSource);
    Write("b.tex", kClean);
    Write("c.tex", kLineEnds);
    Write("w.tex", kOpenBlock);
    ASSERT_EQ(mkdir((dir_ / "sub").c_str(), 0755), 0);
    Write("sub/s.tex", kSource);
  }
};

std::string Warning() {
  return Printed(
      "w.tex:2: warning: the block that \"%<*private>\" opens here never closes: it runs to the "
      "end of the file (line 3)\n");
}

const char kDiff[] =
    "--- a/a.tex\n+++ b/a.tex\n@@ -1,6 +1,3 @@\n \\section{A}\n keep\n-%<*private>\n-secret\n"
    "-%</private>\n tail\n"
    "--- a/w.tex\n+++ b/w.tex\n@@ -1,3 +1 @@\n x\n-%<*private>\n-open\n";

TEST_F(OptionsTest, EachInvocationPrintsAndEndsAsItShould) {
  const std::string listing = Printed(
      "a.tex: 3-5 (3 lines)\nc.tex: no lines removed, line ends only\n"
      "w.tex: 2-3 (2 lines)\n");
  const std::string private_listing = Printed("a.tex: 3-5 (3 lines)\nw.tex: 2-3 (2 lines)\n");
  // Each look ends with its summary, after the warning about w.tex.
  const std::string looked = Warning() + SummaryLine(4, 3, 2, 5, 1);
  const std::string checked = Warning() + SummaryLine(4, 2, 2, 5, 1, /*check=*/true);
  const struct {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
    bool rewrites;
  } cases[] = {
      // Without options, as before.
      {{}, "", "", 0, false},
      {{"m.txt"}, "", "", 0, true},
      {{"m.txt", "extra"}, "", "", 0, true},
      {{"-x"}, "There is no file -x\r\n", "", 0, false},
      {{"gone.txt"}, "There is no file gone.txt\r\n", "", 0, false},
      // Looking, before or after the marker file's name.
      {{"-n", "m.txt"}, listing, looked, 0, false},
      {{"m.txt", "--dry-run"}, listing, looked, 0, false},
      {{"--check", "m.txt"}, private_listing, checked, 3, false},
      {{"-n", "--check", "m.txt"}, listing, checked, 3, false},
      {{"--diff", "m.txt"}, kDiff, looked, 0, false},
      {{"--diff", "-n", "--check", "m.txt"}, kDiff, checked, 3, false},
      {{"-n", "gone.txt"}, "There is no file gone.txt\r\n", "", 0, false},
      {{"--check", "gone.txt"}, "There is no file gone.txt\r\n", "", 1, false},
      {{"-rn", "m.txt"},
       listing + Printed("sub" + Sep() + "s.tex: 3-5 (3 lines)\n"),
       Warning() + SummaryLine(5, 4, 3, 8, 1),
       0,
       false},
      // A rewrite that shows its warnings when asked, and no summary.
      {{"--verbose", "m.txt"}, "", Warning(), 0, true},
      // What cannot be run touches nothing.
      {{"--bogus", "m.txt"}, "", UsageError("unknown option --bogus"), 2, false},
      {{"m.txt", "--dry-run", "--bogus"}, "", UsageError("unknown option --bogus"), 2, false},
      {{"-n"}, "", UsageError("no marker file named"), 2, false},
      {{"--"}, "", UsageError("no marker file named"), 2, false},
      {{"--version", "--bogus"}, "", UsageError("unknown option --bogus"), 2, false},
      {{"--whole-line", "--line-start", "m.txt"},
       "",
       UsageError("--whole-line and --line-start cannot be used together"),
       2,
       false},
  };
  const DirState before = State();
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& arg : c.args) line += " [" + arg + "]";
    const RunResult result = Run(c.args);
    EXPECT_EQ(result.out, c.out) << line;
    EXPECT_EQ(result.err, c.err) << line;
    EXPECT_EQ(result.status, c.status) << line;
    if (c.rewrites) {
      EXPECT_EQ(Read("a.tex"), kStripped) << line;
      EXPECT_EQ(Read("c.tex"), "y\r\n") << line;
      EXPECT_EQ(Read("sub/s.tex"), kSource) << line << ": no walk without -r";
      // Back as it was, for the next case.
      Write("a.tex", kSource);
      Write("c.tex", kLineEnds);
      Write("w.tex", kOpenBlock);
    }
    EXPECT_EQ(State(), before) << line;
  }
}

TEST_F(OptionsTest, HelpAndVersionNeedNoMarkerFile) {
  const DirState before = State();
  for (const char* help : {"--help", "-h", "-nh"}) {
    const RunResult result = Run({help, "--version"});
    EXPECT_EQ(result.status, 0) << help;
    EXPECT_EQ(result.err, "") << help;
    EXPECT_EQ(result.out.rfind(Printed("Usage: texsnip [OPTION]... MARKERS\n"), 0), 0u)
        << result.out;
    // Every line ends as the system's own tools end one.
    std::string bare = result.out;
    bare.erase(std::remove(bare.begin(), bare.end(), '\r'), bare.end());
    EXPECT_EQ(result.out, Printed(bare));
    for (const char* option :
         {"--dry-run", "--diff", "--check", "--recursive", "--verbose", "--nested", "--whole-line",
          "--line-start", "--help", "--version", "Statuses"}) {
      EXPECT_NE(result.out.find(option), std::string::npos) << option;
    }
  }
  const RunResult version = Run({"--version"});
  EXPECT_EQ(version.status, 0);
  // "texsnip", a blank and a dotted version. (No std::regex: GCC 12 warns
  // falsely inside it with the sanitizers.)
  const std::string digits = version.out.substr(std::min<std::size_t>(8, version.out.size()));
  EXPECT_EQ(version.out.rfind("texsnip ", 0), 0u) << version.out;
  EXPECT_EQ(std::count(digits.begin(), digits.end(), '.'), 2) << version.out;
  EXPECT_EQ(digits.find_first_not_of("0123456789.\r\n"), std::string::npos) << version.out;
  const std::string end = Printed("\n");
  EXPECT_EQ(digits.size() >= 5 + end.size() ? digits.substr(digits.size() - end.size()) : "", end)
      << version.out;
  EXPECT_EQ(State(), before);
}

TEST_F(OptionsTest, DoubleDashNamesAMarkerFileThatLooksLikeAnOption) {
  Write("--dry-run", kPrivate);
  ExpectQuietSuccess(Run({"--", "--dry-run"}));
  EXPECT_EQ(Read("a.tex"), kStripped);
  EXPECT_EQ(Read("--dry-run"), kPrivate);
}

TEST_F(OptionsTest, CheckSaysSoWhenNothingPrivateIsLeft) {
  Write("a.tex", kStripped);
  Write("w.tex", kClean);
  const DirState before = State();
  const RunResult result = Run({"--check", "m.txt"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, Printed("nothing private left\n"));
  EXPECT_EQ(result.err, SummaryLine(4, 0, 0, 0, 0, /*check=*/true));
  EXPECT_EQ(State(), before) << "line ends alone are nothing private";
  // A Ctrl-Z that only ends the file, as old editors wrote it, hides
  // nothing: the dry run names the byte that would go, the check passes.
  Write("e.tex", "public\r\n\x1A");
  EXPECT_EQ(Run({"--check", "m.txt"}).status, 0);
  EXPECT_NE(Run({"-n", "m.txt"}).out.find(Printed("e.tex: no lines removed, cut at a Ctrl-Z\n")),
            std::string::npos);
  ASSERT_EQ(unlink((dir_ / "e.tex").c_str()), 0);
  // Text behind a Ctrl-Z that ends a file's text is no line, but it is
  // still there to be published; one byte of it is enough.
  for (const char* behind : {"\x1A%<*private>\r\nsecret\r\n", "\x1A\x1A", "\x1Ax"}) {
    Write("z.tex", std::string("public\r\n") + behind);
    const RunResult hidden = Run({"--check", "m.txt"});
    EXPECT_EQ(hidden.status, 3) << behind;
    EXPECT_EQ(hidden.out, Printed("z.tex: no lines removed, cut at a Ctrl-Z\n")) << behind;
  }
  ASSERT_EQ(unlink((dir_ / "z.tex").c_str()), 0);
  // The walk still finds the subdirectory's block.
  const RunResult walk = Run({"--check", "-r", "m.txt"});
  EXPECT_EQ(walk.status, 3);
  EXPECT_EQ(walk.out, Printed("sub" + Sep() + "s.tex: 3-5 (3 lines)\n"));
}

// Under a walk each directory is swept as if the command ran there: hidden
// directories and links to directories are not entered, and the marker
// file is never swept, whatever name leads to it.
TEST_F(OptionsTest, WalkSweepsEachRealVisibleDirectoryOnce) {
  Write("sub/m.tex", kPrivate);
  ASSERT_EQ(mkdir((dir_ / "sub/deeper").c_str(), 0755), 0);
  Write("sub/deeper/d.tex", kSource);
  ASSERT_EQ(mkdir((dir_ / ".hidden").c_str(), 0755), 0);
  Write(".hidden/h.tex", kSource);
  ASSERT_EQ(mkdir((dir_ / "a.tex.d").c_str(), 0755), 0);
  Write("a.tex.d/e.tex", kSource);
  const bool links = !OnWindows();
  if (links) {
    ASSERT_EQ(symlink("sub", (dir_ / "link").c_str()), 0);
    ASSERT_EQ(link((dir_ / "sub/m.tex").c_str(), (dir_ / "m2.tex").c_str()), 0);
  }
  const std::string dry = Run({"-rn", "sub/m.tex"}).out;
  const std::string walked = Printed(
      "a.tex: 3-5 (3 lines)\n"
      "c.tex: no lines removed, line ends only\n"
      "w.tex: 2-3 (2 lines)\n"
      "a.tex.d" +
      Sep() + "e.tex: 3-5 (3 lines)\n" + "sub" + Sep() + "s.tex: 3-5 (3 lines)\n" + "sub" + Sep() +
      "deeper" + Sep() + "d.tex: 3-5 (3 lines)\n");
  EXPECT_EQ(dry, walked) << "own files first, then subdirectories in byte order";
  const RunResult result = Run({"-r", "sub/m.tex"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  for (const char* swept : {"a.tex", "sub/s.tex", "sub/deeper/d.tex", "a.tex.d/e.tex"}) {
    EXPECT_EQ(Read(swept), kStripped) << swept;
  }
  EXPECT_EQ(Read(".hidden/h.tex"), kSource);
  EXPECT_EQ(Read("sub/m.tex"), kPrivate);
  if (links) {
    EXPECT_EQ(Read("m2.tex"), kPrivate) << "the marker file by another name";
  }
}

// A file in a subdirectory that cannot be rewritten ends the walk there:
// everything before it is rewritten, it and everything after it are not,
// and the report names it by its path from where the run started.
TEST_F(OptionsTest, WalkStopsAtTheFirstFailureAndNamesItsPath) {
  if (!WhyNoUnprivilegedRun().empty()) GTEST_SKIP() << WhyNoUnprivilegedRun();
  Write("sub/p.tex", kSource);
  Write("sub/ro.tex", kSource);
  ASSERT_EQ(mkdir((dir_ / "zz").c_str(), 0755), 0);
  Write("zz/later.tex", kSource);
  GiveToNobody(dir_.path());
  ASSERT_EQ(chmod((dir_ / "sub/ro.tex").c_str(), 0444), 0);
  RunOptions options = Options({"-r", "m.txt"});
  options.unprivileged = true;
  const RunResult result = RunBinary(options);
  ExpectFailure(result, "EFCreateError", "Cannot create file sub" + Sep() + "ro.tex.");
  EXPECT_EQ(Read("a.tex"), kStripped);
  EXPECT_EQ(Read("sub/p.tex"), kStripped);
  EXPECT_EQ(Read("sub/ro.tex"), kSource);
  EXPECT_EQ(Read("sub/s.tex"), kSource);
  EXPECT_EQ(Read("zz/later.tex"), kSource);
}

// A run that only looks fails where a rewrite would fail before it wrote
// anything, and only there: a file it may not read, not one it may not
// write.
TEST_F(OptionsTest, LookingFailsWhereARewriteFailsBeforeWriting) {
  if (!WhyNoUnprivilegedRun().empty()) GTEST_SKIP() << WhyNoUnprivilegedRun();
  Write("ro.tex", kSource);
  GiveToNobody(dir_.path());
  ASSERT_EQ(chmod((dir_ / "ro.tex").c_str(), 0444), 0);
  RunOptions look = Options({"-n", "m.txt"});
  look.unprivileged = true;
  const RunResult unwritable = RunBinary(look);
  EXPECT_EQ(unwritable.status, 0) << unwritable.out;
  EXPECT_NE(unwritable.out.find(Printed("ro.tex: 3-5 (3 lines)\n")), std::string::npos);

  ASSERT_EQ(chmod((dir_ / "ro.tex").c_str(), 0), 0);
  const DirState before = State();
  const RunResult unreadable = RunBinary(look);
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_TRUE(MatchesReport(unreadable.out.substr(unreadable.out.find("Exception")), "EInOutError",
                            ModuleName(), "File access denied."))
      << unreadable.out;
  EXPECT_EQ(unreadable.out.rfind(Printed("a.tex: 3-5 (3 lines)\nc.tex: "), 0), 0u)
      << "the files before it are listed";
  EXPECT_EQ(State(), before);
}

// The rules that fit LaTeX hold in a rewrite and in every way of looking,
// in subdirectories too.
TEST_F(OptionsTest, NestedAndWholeLineRulesHoldEverywhere) {
  Write("env.txt", "\\begin{proof}\n\\end{proof}\n\\begin{figure}\n\\end{figure}\n");
  const std::string proofs =
      "a\n\\begin{proof}\nx\n  \\begin{figure}\n\\end{figure}\n\\begin{proof}\n\\end{proof}\n"
      "y\n\\end{proof}\nb \\begin{proof} c\n\\end{proof}\nz\n";
  Write("p.tex", proofs);
  Write("sub/p.tex", proofs);
  const struct {
    std::vector<std::string> options;
    std::string listing;
    std::string stripped;
  } cases[] = {
      {{}, "2-7, 10-11 (8 lines)", "a\r\ny\r\n\\end{proof}\r\nz\r\n"},
      {{"--nested"}, "2-11 (10 lines)", "a\r\nz\r\n"},
      {{"--whole-line"},
       "2-7 (6 lines)",
       "a\r\ny\r\n\\end{proof}\r\nb \\begin{proof} c\r\n\\end{proof}\r\nz\r\n"},
      {{"--nested", "--whole-line"},
       "2-9 (8 lines)",
       "a\r\nb \\begin{proof} c\r\n\\end{proof}\r\nz\r\n"},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const std::string& option : c.options) label += option + " ";
    std::vector<std::string> look = c.options;
    look.insert(look.end(), {"-rn", "env.txt"});
    const RunResult listed = Run(look);
    EXPECT_EQ(listed.status, 0) << label;
    EXPECT_NE((Printed("\n") + listed.out).find(Printed("\np.tex: " + c.listing + "\n")),
              std::string::npos)
        << label << listed.out;
    EXPECT_NE(listed.out.find(Printed("sub" + Sep() + "p.tex: " + c.listing + "\n")),
              std::string::npos)
        << label << listed.out;
    std::vector<std::string> cut = c.options;
    cut.insert(cut.end(), {"-r", "env.txt"});
    EXPECT_EQ(Run(cut).status, 0) << label;
    EXPECT_EQ(Read("p.tex"), c.stripped) << label;
    EXPECT_EQ(Read("sub/p.tex"), c.stripped) << label;
    Write("p.tex", proofs);
    Write("sub/p.tex", proofs);
  }
}

// Proofs and exercises as authors write them, a label or an option on the
// marker's line, in two directories: --line-start strips them where
// --whole-line leaves them, a start marker that neither rule matches is
// never passed in silence, and the check turns green only once nothing of
// the kind is left.
TEST_F(OptionsTest, LineStartStripsWhatAuthorsWrite) {
  Write("env.txt", "\\begin{proof}\n\\end{proof}\n\\begin{ex}\n\\end{ex}\n");
  const std::string chapter =
      "\\section{One}\n\\begin{ex}\\label{ex:1}\nAsk.\n  \\begin{proof}[Sketch]\nIn.\n"
      "\\end{proof} % inner\n\\end{ex}\nText.\n\\begin{proof}\nOut.\n\\end{proof}\nEnd.\n";
  const char kChapterStripped[] = "\\section{One}\r\nText.\r\nEnd.\r\n";
  const std::string item =
      "\\begin{itemize}\n\\item \\begin{proof}\nHidden.\n\\end{proof}\n\\end{itemize}\n";
  Write("p.tex", chapter);
  Write("sub/q.tex", chapter);
  Write("sub/i.tex", item);
  ASSERT_EQ(unlink((dir_ / "sub/s.tex").c_str()), 0);
  for (const char* other : {"a.tex", "b.tex", "c.tex", "w.tex"}) {
    ASSERT_EQ(unlink((dir_ / other).c_str()), 0);
  }
  const std::string sub = "sub" + Sep();
  const std::string near_item =
      sub +
      "i.tex:2: warning: the line holds \"\\begin{proof}\" but not at its start: not removed\n";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } looks[] = {
      // Whole lines match none of the chapter's markers but the last
      // proof's, and say so of every line they leave.
      {{"--check", "--whole-line", "--nested", "-r", "env.txt"},
       3,
       Printed("p.tex: 9-11 (3 lines)\n"
               "p.tex: 2, 4 (2 lines hold a start marker not matched)\n" +
               sub + "i.tex: 2 (1 line holds a start marker not matched)\n" + sub +
               "q.tex: 9-11 (3 lines)\n" + sub +
               "q.tex: 2, 4 (2 lines hold a start marker not matched)\n"),
       Printed("p.tex:2: warning: the line holds \"\\begin{ex}\" but not as a whole line: not "
               "removed\n"
               "p.tex:4: warning: the line holds \"\\begin{proof}\" but not as a whole line: not "
               "removed\n" +
               sub +
               "i.tex:2: warning: the line holds \"\\begin{proof}\" but not as a whole line: not "
               "removed\n" +
               sub +
               "q.tex:2: warning: the line holds \"\\begin{ex}\" but not as a whole line: not "
               "removed\n" +
               sub +
               "q.tex:4: warning: the line holds \"\\begin{proof}\" but not as a whole line: not "
               "removed\n") +
           SummaryLine(3, 3, 2, 6, 5, /*check=*/true)},
      {{"--check", "--line-start", "--nested", "-r", "env.txt"},
       3,
       Printed("p.tex: 2-7, 9-11 (9 lines)\n" + sub +
               "i.tex: 2 (1 line holds a start marker not matched)\n" + sub +
               "q.tex: 2-7, 9-11 (9 lines)\n"),
       Printed(near_item) + SummaryLine(3, 3, 4, 18, 1, /*check=*/true)},
      {{"-n", "--line-start", "--nested", "-r", "env.txt"},
       0,
       Printed("p.tex: 2-7, 9-11 (9 lines)\n" + sub + "i.tex: no lines removed, line ends only\n" +
               sub + "q.tex: 2-7, 9-11 (9 lines)\n"),
       Printed(near_item) + SummaryLine(3, 3, 4, 18, 1)},
  };
  for (const auto& look : looks) {
    const std::string label = ::testing::PrintToString(look.args);
    const DirState before = State();
    const RunResult result = Run(look.args);
    EXPECT_EQ(result.status, look.status) << label;
    EXPECT_EQ(result.out, look.out) << label;
    EXPECT_EQ(result.err, look.err) << label;
    EXPECT_EQ(State(), before) << label;
  }
  // The rewrite strips every block it matches and names what it kept.
  const RunResult cut = Run({"--line-start", "--nested", "-r", "env.txt"});
  EXPECT_EQ(cut.status, 0);
  EXPECT_EQ(cut.out, "");
  EXPECT_EQ(cut.err,
            Printed(sub + "i.tex: warning: 1 line holds a start marker not matched: --dry-run "
                          "names it\n"));
  EXPECT_EQ(Read("p.tex"), kChapterStripped);
  EXPECT_EQ(Read("sub/q.tex"), kChapterStripped);
  // The block behind the item is still there, so the check still fails.
  const RunResult after = Run({"--check", "--line-start", "--nested", "-r", "env.txt"});
  EXPECT_EQ(after.status, 3);
  EXPECT_EQ(after.out, Printed(sub + "i.tex: 2 (1 line holds a start marker not matched)\n"));
  // Its author moves the marker to a line of its own, and only then is the
  // tree clean.
  Write("sub/i.tex",
        "\\begin{itemize}\n\\item\n\\begin{proof}\nHidden.\n\\end{proof}\n\\end{itemize}\n");
  ASSERT_EQ(Run({"--line-start", "--nested", "-r", "env.txt"}).status, 0);
  EXPECT_EQ(Read("sub/i.tex"), "\\begin{itemize}\r\n\\item\r\n\\end{itemize}\r\n");
  const RunResult clean = Run({"--check", "--line-start", "--nested", "-r", "env.txt"});
  EXPECT_EQ(clean.status, 0);
  EXPECT_EQ(clean.out, Printed("nothing private left\n"));
  EXPECT_EQ(clean.err, SummaryLine(3, 0, 0, 0, 0, /*check=*/true));
}

// The looks in a working directory of their own.
class LookTest : public CommandTest {};

// A name holds any byte but "/" and NUL. None may start a line of its own
// in the listing, the diff or the warnings, where a script or a review tool
// would take it for another file, nor reach a terminal as a control
// sequence; a backslash that would pass for such an escape is escaped too.
// The diff quotes such a name instead, as patch tools read it back.
TEST_F(LookTest, ControlBytesInNamesAreEscapedInEveryLook) {
  const char kOpen[] = "x\n%<*private>\nopen\n";
  // In the order of the sweep: the working directory's sources by their
  // bytes, then the subdirectory's.
  const struct {
    std::string name;
    std::string shown;
    std::string in_diff;  // the "---" and "+++" lines
  } names[] = {
      {"back\\slash.tex", "back\\slash.tex", "--- a/back\\slash.tex\n+++ b/back\\slash.tex\n"},
      {"cr\r.tex", "cr\\x0d.tex", "--- \"a/cr\\r.tex\"\n+++ \"b/cr\\r.tex\"\n"},
      {"del\x7f.tex", "del\\x7f.tex", "--- \"a/del\\177.tex\"\n+++ \"b/del\\177.tex\"\n"},
      {"esc\x1b]0;owned\x07\x1b[2J.tex", "esc\\x1b]0;owned\\x07\\x1b[2J.tex",
       "--- \"a/esc\\033]0;owned\\a\\033[2J.tex\"\n+++ \"b/esc\\033]0;owned\\a\\033[2J.tex\"\n"},
      {"fake\\x0a.tex", "fake\\x5cx0a.tex", "--- a/fake\\x0a.tex\n+++ b/fake\\x0a.tex\n"},
      {"lf\nforged.tex: 1-1 (1 line).tex", "lf\\x0aforged.tex: 1-1 (1 line).tex",
       "--- \"a/lf\\nforged.tex: 1-1 (1 line).tex\"\t\n"
       "+++ \"b/lf\\nforged.tex: 1-1 (1 line).tex\"\t\n"},
      {"tab\t.tex", "tab\\x09.tex", "--- \"a/tab\\t.tex\"\t\n+++ \"b/tab\\t.tex\"\t\n"},
      {"dir\n/s.tex", "dir\\x0a/s.tex", "--- \"a/dir\\n/s.tex\"\n+++ \"b/dir\\n/s.tex\"\n"},
  };
  Write("m.txt", kMarkers);
  ASSERT_EQ(mkdir((dir_ / "dir\n").c_str(), 0755), 0);
  std::string listing;
  std::string warnings;
  std::string diff;
  for (const auto& [name, shown, in_diff] : names) {
    Write(name, kOpen);
    listing += Printed(shown + ": 2-3 (2 lines)\n");
    warnings += Printed(shown +
                        ":2: warning: the block that \"%<*private>\" opens here never closes: it "
                        "runs to the end of the file (line 3)\n");
    diff += in_diff + "@@ -1,3 +1 @@\n x\n-%<*private>\n-open\n";
  }
  const struct {
    std::vector<std::string> args;
    std::string out;
    int status;
    bool check;
  } cases[] = {
      {{"-rn", "m.txt"}, listing, 0, false},
      {{"-r", "--check", "m.txt"}, listing, 3, true},
      {{"-r", "--diff", "m.txt"}, diff, 0, false},
  };
  const DirState before = State();
  const unsigned n = static_cast<unsigned>(std::size(names));
  for (const auto& c : cases) {
    const RunResult result = Run(c.args);
    EXPECT_EQ(result.out, c.out) << c.args[1];
    EXPECT_EQ(result.err, warnings + SummaryLine(n, n, n, 2 * n, n, c.check)) << c.args[1];
    EXPECT_EQ(result.status, c.status) << c.args[1];
  }
  EXPECT_EQ(State(), before);
}

// The files of a tree with every CR taken out: the diff leaves out changes
// of line ends, which a rewrite makes.
DirState WithoutCrs(DirState state) {
  for (auto& [path, entry] : state) {
    entry.erase(std::remove(entry.begin(), entry.end(), '\r'), entry.end());
  }
  return state;
}

// The diff is made to be applied: "patch -p1" and "git apply" each take it
// to the very files it names, whatever their names hold, and leave the tree
// as the run itself would. Were a name with a blank not ended by a TAB,
// patch would read "a/my paper.tex" as "a/my", and patch the file "my",
// which holds the same lines, with status 0.
TEST_F(LookTest, DiffAppliesWithPatchAndGitApplyToTheFilesItNames) {
  for (const char* tool : {"patch", "git"}) {
    if (!OnPath(tool)) {
      GTEST_SKIP() << "skipped: " << tool << " is not installed (Debian package " << tool
                   << "; bash tests/run.sh installs it)";
    }
  }
  const char kControl[] = "a Windows file name cannot hold a TAB or another byte below 0x20";
  const char kBackslash[] = "a backslash in a Windows file name separates directories";
  const char kQuote[] = "a Windows file name cannot hold a double quote";
  const char kEndBlank[] = "Windows drops the blanks that end a file name";
  const struct {
    std::string name;
    const char* windows;  // why Windows cannot hold the name; empty where it can
  } sources[] = {
      {"my paper.tex", ""},
      {"my dir/p.tex", ""},
      {"trail .tex", kEndBlank},
      {"tab\tname.tex", kControl},
      {"new\nline.tex", kControl},
      {"cr\r.tex", kControl},
      {"esc\x1b[2J del\x7f.tex", kControl},
      {"caf\xc3\xa9\t.tex", kControl},
      {"all\t\"of\\ it\".tex", kControl},
      {"back\\tslash.tex", kBackslash},
      {"say \"hi\".tex", kQuote},
  };
  const char kBody[] = "x\n%<*private>\nsecret\n%</private>\ny\n";
  Write("m.txt", kMarkers);
  Write("my", kBody);
  ASSERT_EQ(mkdir((dir_ / "my dir").c_str(), 0755), 0);
  std::vector<std::string> names;
  for (const auto& source : sources) {
    if (OnWindows() && *source.windows != '\0') {
      std::cout << "left out against texsnip.exe: " << testing::PrintToString(source.name) << ": "
                << source.windows << "\n";
      continue;
    }
    Write(source.name, kBody);
    names.push_back(source.name);
  }
  // In the order of the sweep: the working directory's sources by their
  // bytes, then the subdirectory's.
  std::sort(names.begin(), names.end());
  std::stable_partition(names.begin(), names.end(), [](const std::string& name) {
    return name.find('/') == std::string::npos;
  });
  std::string expected;
  for (const std::string& name : names) {
    expected += model::Diff(name, model::LoadMarkers(kMarkers), kBody);
  }
  const DirState before = State();
  const RunResult diff = Run({"-r", "--diff", "m.txt"});
  ASSERT_EQ(diff.status, 0) << diff.err;
  ASSERT_EQ(diff.out, expected);
  EXPECT_EQ(State(), before);

  const TempDir copies;
  WriteFile(copies / "removed.diff", diff.out);
  for (const char* copy : {"run", "patch", "git"}) {
    std::filesystem::copy(dir_.path(), copies / copy, std::filesystem::copy_options::recursive);
  }
  RunOptions run = Options({"-r", "m.txt"});
  run.cwd = copies / "run";
  ASSERT_EQ(RunBinary(run).status, 0);
  const DirState cut = WithoutCrs(ReadDirState(copies / "run"));
  ASSERT_NE(cut, WithoutCrs(before)) << "the run removed nothing";
  // Questions are answered by -f, so that a wrong name fails rather than
  // waits for a terminal.
  const RunResult patched =
      RunTool("patch", {"-d", copies / "patch", "-p1", "-f", "-i", copies / "removed.diff"});
  EXPECT_EQ(patched.status, 0) << patched.out << patched.err;
  EXPECT_EQ(WithoutCrs(ReadDirState(copies / "patch")), cut) << patched.out;
  // git apply patches the files of a repository it stands in; none must
  // be found above the copy.
  const RunResult applied = RunTool("env", {"GIT_CEILING_DIRECTORIES=" + copies.path(), "git", "-C",
                                            copies / "git", "apply", copies / "removed.diff"});
  EXPECT_EQ(applied.status, 0) << applied.out << applied.err;
  EXPECT_EQ(WithoutCrs(ReadDirState(copies / "git")), cut) << applied.out << applied.err;
}

// The diff of a block far longer than the pieces it goes out in, one of
// its lines longer than a piece too, is the whole diff, byte for byte.
TEST_F(LookTest, DiffOfABlockOfManyPiecesIsExact) {
  std::string bytes = "\\section{A}\r\nkeep\r\n%<*private>\r\n";
  for (int line = 0; line < 100000; ++line) bytes += "secret line " + std::to_string(line) + "\n";
  bytes += std::string(200 * 1024, 's') + "\r\n%</private>\ntail\n\n\n\nend";
  Write("m.txt", kMarkers);
  Write("big.tex", bytes);
  const RunResult result = Run({"--diff", "m.txt"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, SummaryLine(1, 1, 1, 100003, 0));
  const std::string expected = model::Diff("big.tex", model::LoadMarkers(kMarkers), bytes);
  ASSERT_EQ(result.out.size(), expected.size());
  EXPECT_TRUE(result.out == expected) << "the diff differs from the model's";
  EXPECT_EQ(Read("big.tex"), bytes);
}

}  // namespace
}  // namespace testing_support
