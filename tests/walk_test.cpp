// The walk through subdirectories at any depth, and the failures of a
// walk or of a rewrite that a user must be able to place: each names its
// directory or file.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/command_fixture.h"
#include "tests/syscall_trace.h"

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

// Names that Windows' own path rules read as devices, or cut short at a
// trailing dot or blank, are directories like any other: every look and the
// rewrite walk into them, byte for byte as on Linux. On main before this
// the Windows build passed "com1" over in silence, so that a check said
// "nothing private left" while its block was still there, and failed the
// walk at the others.
TEST_F(WalkTest, DeviceAndDottedNamesAreWalkedIntoAsAnyOther) {
  // In byte order, as the walk takes them.
  const std::vector<std::string> names = {"aux", "com1", "con", "conin$", "lpt1",
                                          "nul", "old.", "prn", "sp "};
  const std::string sep = OnWindows() ? "\\" : "/";
  Write("m.txt", "S\nE\n");
  std::string listing;
  std::string diff;
  for (const std::string& name : names) {
    ASSERT_EQ(mkdir((dir_ / name).c_str(), 0755), 0) << name;
    Write(name + "/a.tex", "x\nS\nsecret\nE\n");
    listing += Printed(name + sep + "a.tex: 2-4 (3 lines)\n");
    // A name with a blank ends in a TAB, so that patch tools read it whole.
    const std::string end = name.find(' ') != std::string::npos ? "\t" : "";
    diff += "--- a/" + name + "/a.tex" + end + "\n+++ b/" + name + "/a.tex" + end +
            "\n@@ -1,4 +1 @@\n x\n-S\n-secret\n-E\n";
  }
  const unsigned n = static_cast<unsigned>(names.size());
  const DirState before = State();
  const RunResult check = Run({"--check", "-r", "m.txt"});
  EXPECT_EQ(check.status, 3);
  EXPECT_EQ(check.out, listing);
  EXPECT_EQ(check.err, SummaryLine(n, n, n, 3 * n, 0, /*check=*/true));
  const RunResult dry = Run({"-rn", "m.txt"});
  EXPECT_EQ(dry.status, 0);
  EXPECT_EQ(dry.out, listing);
  const RunResult shown = Run({"--diff", "-r", "m.txt"});
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.out, diff);
  EXPECT_EQ(State(), before) << "the looks touch nothing";
  ExpectQuietSuccess(Run({"-r", "m.txt"}));
  for (const std::string& name : names) EXPECT_EQ(Read(name + "/a.tex"), "x\r\n") << name;
  const RunResult after = Run({"--check", "-r", "m.txt"});
  EXPECT_EQ(after.status, 0);
  EXPECT_EQ(after.out, Printed("nothing private left\n"));
}

// A subdirectory that the listing showed and that is gone when the walk
// reaches it, or is a link now, has no sources of its own: it is passed
// over, and the run goes on. The run is held after the last listing call
// before it enters the first of them, so the change lands there however
// loaded the machine is.
TEST_F(WalkTest, SubdirectoryGoneOrSwappedForALinkSinceTheListingIsPassedOver) {
  if (!StraceWorks()) GTEST_SKIP() << "strace is not installed or cannot trace here";
  Write("notes.txt", kMarkers);
  Write("a.tex", kSource);
  for (const char* name : {"gone", "linked", "kept"}) {
    ASSERT_EQ(mkdir((dir_ / name).c_str(), 0755), 0) << name;
  }
  Write("linked/l.tex", kSource);
  Write("kept/k.tex", kSource);
  const TempDir elsewhere;
  WriteFile(elsewhere / "e.tex", kSource);
  const std::vector<std::string> args = {"--check", "-r", "notes.txt"};
  // Where the sweep's pass enters "gone": the last call before it that
  // reads a directory's entries ends the listing that found it.
  RunResult first;
  const std::string trace = dir_.path() + "-trace";
  const std::vector<TracedCall> calls = TraceCommandCalls(Options(args), {}, trace, &first);
  unlink(trace.c_str());
  ASSERT_EQ(first.status, 3);
  std::size_t enter = calls.size();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].name == "openat" && calls[i].line.find("\"gone\"") != std::string::npos) enter = i;
  }
  ASSERT_LT(enter, calls.size()) << "the walk never entered gone";
  std::string stop;
  for (std::size_t i = 0; i < enter; ++i) {
    if (calls[i].name == "getdents64")
      stop = "getdents64:when=" + std::to_string(calls[i].occurrence);
  }
  ASSERT_FALSE(stop.empty());
  HeldRun run(Options(args), stop, dir_.path() + "-held");
  ASSERT_TRUE(run.WaitUntilHeld());
  ASSERT_EQ(rmdir((dir_ / "gone").c_str()), 0);
  ASSERT_EQ(rename((dir_ / "linked").c_str(), (dir_ / "moved").c_str()), 0);
  ASSERT_EQ(symlink(elsewhere.path().c_str(), (dir_ / "linked").c_str()), 0);
  const RunResult result = run.Finish();
  unlink((dir_.path() + "-held").c_str());
  EXPECT_EQ(result.status, 3) << result.out;
  EXPECT_EQ(result.out, "a.tex: 3-5 (3 lines)\nkept/k.tex: 3-5 (3 lines)\n");
  EXPECT_EQ(ReadFile(elsewhere / "e.tex"), kSource);
}

// A subdirectory that the system says is not there while a second listing
// still shows it there is no directory gone: a check that passed it over
// would call its sources clean. The entry is failed with ENOENT by strace,
// right where the sweep's pass makes it.
TEST_F(WalkTest, SubdirectoryStillListedThatCannotBeEnteredFailsTheRun) {
  if (!StraceWorks()) GTEST_SKIP() << "strace is not installed or cannot trace here";
  Write("notes.txt", kMarkers);
  Write("a.tex", kStripped);
  ASSERT_EQ(mkdir((dir_ / "sub").c_str(), 0755), 0);
  Write("sub/s.tex", kSource);
  const std::vector<std::string> args = {"--check", "-r", "notes.txt"};
  RunResult first;
  const std::string trace = dir_.path() + "-trace";
  const std::vector<TracedCall> calls = TraceCommandCalls(Options(args), {}, trace, &first);
  unlink(trace.c_str());
  ASSERT_EQ(first.status, 3);
  std::string entry;
  for (const TracedCall& call : calls) {
    if (call.name == "openat" && call.line.find("\"sub\"") != std::string::npos &&
        call.line.find("O_DIRECTORY") != std::string::npos) {
      entry = "openat:error=ENOENT:when=" + std::to_string(call.occurrence);
    }
  }
  ASSERT_FALSE(entry.empty()) << "the walk never entered sub";
  RunOptions options = Options(args);
  options.wrap = StraceWrap({entry});
  const RunResult result = RunBinary(options);
  EXPECT_EQ(result.status, 1) << result.out;
  EXPECT_EQ(result.out.find("nothing private left"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("File not found: sub."), std::string::npos) << result.out;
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
