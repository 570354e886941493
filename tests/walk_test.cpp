// The walk through subdirectories at any depth, and the failures of a
// walk or of a rewrite that a user must be able to place: each names its
// directory or file.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/command_fixture.h"

namespace testing_support {
namespace {

class WalkTest : public CommandTest {};

// Far deeper than the process may hold descriptors: the walk holds none
// for the directories above it. On main before this the walk held one a
// level and failed part way with "Stream write error".
TEST_F(WalkTest, TreeDeeperThanTheDescriptorLimitIsSweptWhole) {
  constexpr int kDepth = 300;
  constexpr long kDescriptors = 64;
  Write("notes.txt", kMarkers);
  std::string path;
  for (int i = 0; i < kDepth; ++i) {
    path += "d/";
    ASSERT_EQ(mkdir((dir_ / path).c_str(), 0755), 0) << path;
  }
  Write(path + "deep.tex", kSource);
  Write("top.tex", kSource);
  RunOptions options = Options({"-r", "notes.txt"});
  options.open_files_limit = kDescriptors;
  ExpectQuietSuccess(RunBinary(options));
  EXPECT_EQ(Read(path + "deep.tex"), kStripped);
  EXPECT_EQ(Read("top.tex"), kStripped);
}

// A subdirectory that cannot be entered, and a file too large to rewrite
// through itself where no journal can be made: the report names them. On
// main before this the first said "File access denied" alone, and the
// second took twice the file's size in memory.
TEST_F(WalkTest, FailuresNameTheirDirectoryOrFile) {
  const std::string why = WhyNoUnprivilegedRun();
  if (!why.empty()) GTEST_SKIP() << why;
  {
    SCOPED_TRACE("a subdirectory that cannot be entered");
    TempDir dir;
    WriteFile(dir / "notes.txt", kMarkers);
    ASSERT_EQ(mkdir((dir / "closed").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "closed/inner").c_str(), 0755), 0);
    GiveToNobody(dir.path());
    ASSERT_EQ(chmod((dir / "closed/inner").c_str(), 0), 0);
    RunOptions options;
    options.cwd = dir.path();
    options.args = {"-r", "notes.txt"};
    options.unprivileged = true;
    UseTarget(options);
    ExpectFailure(RunBinary(options), "EInOutError", "File access denied: closed/inner.");
  }
  {
    SCOPED_TRACE("a file over 64 MiB with two names in a directory the user may not write");
    TempDir dir;
    WriteFile(dir / "notes.txt", kMarkers);
    std::string big(65u << 20, 'x');
    big += "\n%<*private>\nsecret\n%</private>\n";
    WriteFile(dir / "a.tex", big);
    ASSERT_EQ(link((dir / "a.tex").c_str(), (dir / "a-second-name").c_str()), 0);
    GiveToNobody(dir.path());
    // The directory goes back to root, so that nobody may write the files
    // but make no journal beside them.
    ASSERT_EQ(chown(dir.path().c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    RunOptions options;
    options.cwd = dir.path();
    options.args = {"notes.txt"};
    options.unprivileged = true;
    UseTarget(options);
    ExpectFailure(RunBinary(options), "EJournalError",
                  "Cannot rewrite a.tex through itself: no journal can be made here, and it is "
                  "over 64 MiB.");
    EXPECT_EQ(ReadFile(dir / "a.tex"), big);
  }
}

}  // namespace
}  // namespace testing_support
