// The model is the oracle of the differential test, so its readings of the
// options are held here against the examples the command's users are given:
// a wrong oracle would pass a command that agrees with it.

#include "tests/model/model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace model {
namespace {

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

TEST(ModelTest, ArgumentsAreOptionsUpToTheDoubleDash) {
  const Invocation bundle = ParseArguments({"", "-nr", "m.txt", "--check", "x.tex", "-h"});
  EXPECT_TRUE(bundle.dry_run && bundle.recursive && bundle.check && bundle.help);
  EXPECT_EQ(bundle.markers, "m.txt");
  const Invocation names = ParseArguments({"--diff", "--", "-n", "--check"});
  EXPECT_TRUE(names.diff);
  EXPECT_FALSE(names.dry_run || names.check);
  EXPECT_EQ(names.markers, "-n");
  EXPECT_EQ(ParseArguments({"-nx"}).markers, "-nx");
  EXPECT_EQ(ParseArguments({"-"}).markers, "-");
  const Invocation unknown = ParseArguments({"--dry-run=yes", "m.txt", "--frob"});
  EXPECT_EQ(unknown.unknown, "--dry-run=yes");
  EXPECT_TRUE(ParseArguments({"--"}).any_option);
}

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
  dir.AddHardLink("a/hm.tex", "m.tex");
  dir.AddLink("a/up", "..");
  dir.AddLink("la", "a");
  // The bare-name rule holds at the top only: a/d's m.tex is a source.
  dir.AddFile("a/d/m.tex", "B\n");
  Directory before = dir;
  const Outcome outcome = RunCommand(dir, {"-rn", "m.tex"}, '\\');
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out,
            "z.tex: 1-1 (1 line)\r\nB\\c.tex: 1-1 (1 line)\r\n_x\\c.tex: 1-1 (1 line)\r\n"
            "a\\c.tex: 1-1 (1 line)\r\na\\d\\e.tex: 1-1 (1 line)\r\na\\d\\m.tex: 1-1 (1 line)\r\n");
  EXPECT_TRUE(outcome.touches_nothing);
  EXPECT_EQ(dir.files, before.files);

  std::string key;
  ASSERT_TRUE(dir.Resolve("la/up/la/d/../c.tex", &key));
  EXPECT_EQ(key, "a/c.tex");
  EXPECT_EQ(dir.FileOf("a/hm.tex"), dir.FileOf("./m.tex"));
  EXPECT_FALSE(dir.ExistsAsNonDirectory("la"));
}

}  // namespace
}  // namespace model
