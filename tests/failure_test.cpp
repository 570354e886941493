// Every failed run ends with the two-line report on standard output, nothing
// on standard error and status 1, and leaves the files as the failure found
// them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>

#include "tests/command_fixture.h"
#include "tests/report_match.h"
#include "tests/syscall_trace.h"

namespace testing_support {
namespace {

void ExpectReport(const RunResult& result, const std::string& kind, const std::string& message,
                  const std::string& module = ModuleName()) {
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(MatchesReport(result.out, kind, module, message)) << "got: " << result.out;
}

std::string Digits(const RunResult& result) {
  const std::string::size_type at = result.out.find(" at ");
  return at == std::string::npos ? "" : result.out.substr(at + 4, 8);
}

class FailureTest : public CommandTest {
 protected:
  // Runs as an unprivileged user who owns the scratch directory and what it
  // holds, so that permission bits decide as they would for a user.
  RunResult RunAsUser(std::vector<std::string> args) {
    RunOptions options = Options(std::move(args));
    options.unprivileged = true;
    return RunBinary(options);
  }
  void SetUp() override {
    CommandTest::SetUp();
    if (IsSkipped()) return;
    if (!CanDropPrivileges())
      GTEST_SKIP() << "needs root to run the command as an unprivileged user";
  }
  void GiveAway() { GiveToNobody(dir_.path()); }
  void Chmod(const std::string& name, mode_t mode) {
    ASSERT_EQ(chmod((dir_ / name).c_str(), mode), 0);
  }
};

TEST_F(FailureTest, UnreadableMarkerFileTouchesNoTexFile) {
  for (const bool with_sources : {false, true}) {
    if (with_sources) {
      Write("a.tex", kSource);
      Write("b.tex", kSource);
    }
    Write("notes.txt", kMarkers);
    GiveAway();
    Chmod("notes.txt", 0);
    const DirState before = State();
    ExpectReport(RunAsUser({"notes.txt"}), "EInOutError", "File access denied.");
    EXPECT_EQ(State(), before);
  }
}

TEST_F(FailureTest, UnreadableSourceStopsTheSweepThere) {
  Write("notes.txt", kMarkers);
  for (const char* name : {"a.tex", "b.tex", "c.tex", "d.tex"}) Write(name, kSource);
  GiveAway();
  Chmod("c.tex", 0);
  ExpectReport(RunAsUser({"notes.txt"}), "EInOutError", "File access denied.");
  Chmod("c.tex", 0644);
  EXPECT_EQ(Read("a.tex"), kStripped);
  EXPECT_EQ(Read("b.tex"), kStripped);
  EXPECT_EQ(Read("c.tex"), kSource);
  EXPECT_EQ(Read("d.tex"), kSource);
}

TEST_F(FailureTest, ReadOnlySourceCannotBeCreatedAndIsLeftAsItWas) {
  Write("notes.txt", kMarkers);
  Write("a.tex", kSource);
  Write("ro.tex", kSource);
  Write("z.tex", kSource);
  GiveAway();
  Chmod("ro.tex", 0444);
  ExpectReport(RunAsUser({"notes.txt"}), "EFCreateError", "Cannot create file ro.tex.");
  EXPECT_EQ(Read("a.tex"), kStripped);
  EXPECT_EQ(Read("ro.tex"), kSource);
  EXPECT_EQ(Read("z.tex"), kSource);
}

TEST_F(FailureTest, LineBreaksInANameShowAsQuestionMarksInTheReport) {
  Write("notes.txt", kMarkers);
  Write("bad\nname\r.tex", kSource);
  GiveAway();
  Chmod("bad\nname\r.tex", 0444);
  ExpectReport(RunAsUser({"notes.txt"}), "EFCreateError", "Cannot create file bad?name?.tex.");
  EXPECT_EQ(Read("bad\nname\r.tex"), kSource);
}

// A marker file that may not be looked at is, for the command, no file.
TEST_F(FailureTest, MarkerFileBehindAnUnsearchableDirectoryIsNoFile) {
  Write("a.tex", kSource);
  ASSERT_EQ(mkdir((dir_ / "locked").c_str(), 0700), 0);
  Write("locked/notes.txt", kMarkers);
  const DirState before = State();
  const RunResult result = RunAsUser({"locked/notes.txt"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "There is no file locked/notes.txt\r\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(State(), before);
}

// A working directory the user may not list hides its sources; the run
// must not end as if it had found none.
TEST_F(FailureTest, UnlistableWorkingDirectoryIsAFailure) {
  Write("notes.txt", kMarkers);
  Write("a.tex", kSource);
  GiveAway();
  ASSERT_EQ(chmod(dir_.path().c_str(), 0311), 0);
  const RunResult result = RunAsUser({"notes.txt"});
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  ExpectReport(result, "EInOutError", "File access denied.");
  EXPECT_EQ(Read("a.tex"), kSource);
}

TEST_F(CommandTest, StandardOutputThatCannotBeWrittenIsAFailure) {
  Write("a.tex", kSource);
  const DirState before = State();
  for (const StdoutTarget target :
       {StdoutTarget::kDevFull, StdoutTarget::kClosedPipe, StdoutTarget::kClosed}) {
    RunOptions options = Options({"missing.txt"});
    options.out = target;
    const RunResult result = RunBinary(options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(State(), before);
  }
}

// Reading /proc/self/mem at offset 0 fails with EIO for every user, which
// gives a failure that needs no permission tricks. On Linux EIO is errno 5,
// which must not read as the table's code 5. Wine turns that EIO into
// Windows error 21 (device not ready), a code without a message of its own.
std::string MemReadMessage() { return OnWindows() ? "I/O error 21." : "I/O error 1117."; }

TEST_F(CommandTest, InputErrorWithoutOwnMessageShowsItsCode) {
  Write("a.tex", kSource);
  ExpectReport(Run({"/proc/self/mem"}), "EInOutError", MemReadMessage());
  EXPECT_EQ(Read("a.tex"), kSource);
}

// With standard output closed, the files the command opens must not take
// its place: a failure report would then be written into a source.
TEST_F(CommandTest, ClosedStandardOutputNeverReachesAFile) {
  Write("notes.txt", kMarkers);
  Write("a.tex", kSource);
  RunOptions options = Options({"notes.txt"});
  options.out = StdoutTarget::kClosed;
  options.file_size_limit = 8;
  const RunResult result = RunBinary(options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(Read("notes.txt"), kMarkers);
  EXPECT_EQ(Read("a.tex").find("Exception"), std::string::npos);
}

TEST_F(CommandTest, ReportNamesTheExecutableAndKeepsItsLocation) {
  // The module name keeps its extension, which Windows requires.
  const std::string module = OnWindows() ? "ts.exe" : "ts";
  const std::string renamed = dir_ / module;
  std::filesystem::copy_file(ProgramPath(), renamed);
  RunOptions options = Options({"/proc/self/mem"});
  UseProgram(options, renamed);
  const RunResult first = RunBinary(options);
  ExpectReport(first, "EInOutError", MemReadMessage(), module);
  const RunResult second = RunBinary(options);
  ExpectReport(second, "EInOutError", MemReadMessage(), module);
  EXPECT_EQ(Digits(first), Digits(second));
  // The copy is the same binary, so the same raise site has the same digits.
  const RunResult original = RunBinary(Options({"/proc/self/mem"}));
  ExpectReport(original, "EInOutError", MemReadMessage());
  EXPECT_EQ(Digits(original), Digits(first));
  // The digits are an offset into the image, not its address: the same
  // code loaded elsewhere gives the same ones.
  const std::string relocated = RelocatedProgramPath();
  if (relocated.empty()) return;
  UseProgram(options, relocated);
  const RunResult moved = RunBinary(options);
  ExpectReport(moved, "EInOutError", MemReadMessage(), "texsnip_relocated.exe");
  EXPECT_EQ(Digits(moved), Digits(original));
}

// An executable removed while it runs (a package upgrade, say) is still
// named as it was, without the mark the system adds to the name of a file
// that is gone. The run is held from its first read, the loader's, until
// the copy it runs from is removed.
TEST_F(CommandTest, ReportNamesAnExecutableRemovedWhileItRuns) {
  if (!StraceWorks()) GTEST_SKIP() << "strace is not installed or cannot trace here";
  const std::string removed = dir_ / "ts";
  std::filesystem::copy_file(ProgramPath(), removed);
  RunOptions options = Options({"/proc/self/mem"});
  UseProgram(options, removed);
  HeldRun run(options, "read:when=1", dir_.path() + "-trace");
  ASSERT_TRUE(run.WaitUntilHeld()) << "the run ended before its first read";
  ASSERT_EQ(unlink(removed.c_str()), 0);
  ExpectReport(run.Finish(), "EInOutError", MemReadMessage(), "ts");
}

TEST_F(CommandTest, ShortWriteIsAWriteError) {
  Write("notes.txt", kMarkers);
  Write("a.tex", kSource);
  RunOptions options = Options({"notes.txt"});
  options.file_size_limit = 8;
  ExpectReport(RunBinary(options), "EWriteError", "Stream write error.");
}

TEST_F(CommandTest, LineLargerThanTheMemoryLimitIsOutOfMemory) {
  if (Sanitized()) GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
  Write("notes.txt", kMarkers);
  Write("a.tex", kSource);
  // A sparse file: one line of NUL bytes, with no terminator, far larger
  // than the address space the command is allowed.
  const long kLimit = 64L << 20;
  const std::string huge = dir_ / "huge.tex";
  {
    const int fd = open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4 * kLimit), 0);
    close(fd);
  }
  RunOptions options = Options({"notes.txt"});
  options.address_space_limit = kLimit;
  ExpectReport(RunBinary(options), "EOutOfMemory", "Out of memory.");
  EXPECT_EQ(Read("a.tex"), kStripped);
  struct stat st;
  ASSERT_EQ(stat(huge.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4 * kLimit);
}

// The lone CRs of a long line are dropped where the line lies. A copy of it
// would need as much memory again, which the limit here does not leave.
TEST_F(CommandTest, LongLineWithLoneCRsFitsInTheMemoryOfOneCopy) {
  if (Sanitized()) GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
  Write("notes.txt", kMarkers);
  std::string line(48 << 20, 'x');
  for (std::size_t i = 500; i < line.size(); i += 1000) line[i] = '\r';
  Write("a.tex", "head\n" + line + "\ntail\n");
  RunOptions options = Options({"notes.txt"});
  options.address_space_limit = 100L << 20;
  ExpectQuietSuccess(RunBinary(options));
  line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
  EXPECT_TRUE(Read("a.tex") == "head\r\n" + line + "\r\ntail\r\n");
}

// Faults of the system while the working directory is listed or a name is
// looked at, made by strace on the calls that touch one path (or on every
// call of a kind, where the path is empty). A retried
// EINTR is no failure; any other error of the listing or of a link's
// target stops the run before a file is touched.
class SweepFaultTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    if (IsSkipped()) return;
    if (!CanTrace()) GTEST_SKIP() << "strace is missing or cannot trace here";
  }
  RunResult RunInjected(const std::string& path, const std::string& injection,
                        const std::string& markers = "notes.txt") {
    RunOptions options = Options({markers});
    options.wrap = {"strace", "-f", "-o", "/dev/null", "-e", "inject=" + injection};
    if (!path.empty()) options.wrap.insert(options.wrap.end(), {"-P", path});
    RunResult result = RunBinary(options);
    // strace notes on standard error how it resolved the path, and only a
    // relative one matches the calls that name it so; the rest of standard
    // error is the command's and must stay empty.
    const std::string note = "strace: Requested path ";
    for (std::size_t at; (at = result.err.find(note)) != std::string::npos;) {
      result.err.erase(at, result.err.find('\n', at) + 1 - at);
    }
    return result;
  }
};

TEST_F(SweepFaultTest, ListingAndLinkTargetFaults) {
  const struct {
    const char* path;
    const char* injection;
    const char* message;  // nullptr: the run succeeds
  } cases[] = {
      {".", "openat:error=EIO:when=1", "I/O error 1117."},
      {".", "openat:error=EACCES:when=1", "File access denied."},
      {".", "getdents64:error=EIO:when=1", "I/O error 1117."},
      {".", "getdents64:error=ENOENT:when=2", nullptr},  // a removed directory ends
      {"l.tex", "newfstatat:error=EIO:when=1", "I/O error 1117."},
      {"l.tex", "newfstatat:error=EACCES:when=1", "File access denied."},
      {"l.tex", "newfstatat:error=ENOMEM:when=1", "I/O error 8."},
      {".", "openat:error=EINTR:when=1", nullptr},
      {".", "getdents64:error=EINTR:when=1+2", nullptr},
      {"l.tex", "newfstatat:error=EINTR:when=1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.injection);
    Write("notes.txt", kMarkers);
    Write("a.tex", kSource);
    Write("b.txt", kSource);
    std::remove((dir_ / "l.tex").c_str());
    ASSERT_EQ(symlink("b.txt", (dir_ / "l.tex").c_str()), 0);
    const DirState before = State();
    const RunResult result = RunInjected(c.path, c.injection);
    if (c.message == nullptr) {
      ExpectQuietSuccess(result);
      EXPECT_EQ(Read("a.tex"), kStripped);
      EXPECT_EQ(Read("b.txt"), kStripped);
    } else {
      ExpectReport(result, "EInOutError", c.message);
      EXPECT_EQ(State(), before);
    }
  }
}

// An interrupted call is made again wherever the command makes it, the
// rewrite's own calls included: EINTR is never a failure.
TEST_F(SweepFaultTest, InterruptedCallsAreMadeAgain) {
  const struct {
    std::string path;
    const char* injection;
  } cases[] = {
      {".", "fsync:error=EINTR:when=1"},  // the directory's flush
      // A link resolved to its target, named by its absolute path: the
      // sanitizers read a link of their own first.
      {dir_ / "l.tex", "readlink:error=EINTR:when=1"},
      {"", "fdatasync:error=EINTR:when=1"},        // a file's own flush
      {"", "sync_file_range:error=EINTR:when=1"},  // only ever a hint
      {"l.tex", "openat:error=EINTR:when=1+2"},    // opened to be judged, read and written
      {"a.tex", "read:error=EINTR:when=1+2"},      // every other read
      {"a.tex", "pwrite64:error=EINTR:when=1"},    // written in place
      {"a.tex", "ftruncate:error=EINTR:when=1"},   // cut in place
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.injection);
    Write("notes.txt", kMarkers);
    Write("a.tex", kSource);
    Write("b.txt", kSource);
    std::remove((dir_ / "l.tex").c_str());
    std::remove((dir_ / "second-name").c_str());
    ASSERT_EQ(symlink("b.txt", (dir_ / "l.tex").c_str()), 0);
    // A second name sends a.tex down the rewrite in place.
    ASSERT_EQ(link((dir_ / "a.tex").c_str(), (dir_ / "second-name").c_str()), 0);
    ExpectQuietSuccess(RunInjected(c.path, c.injection));
    EXPECT_EQ(Read("a.tex"), kStripped);
    EXPECT_EQ(Read("second-name"), kStripped);
    EXPECT_EQ(Read("b.txt"), kStripped);
  }
}

// A listing longer than one read of the directory fails on its second read:
// none of the sources is rewritten, those listed before the fault included.
TEST_F(SweepFaultTest, ListingThatFailsPartWayTouchesNoFile) {
  Write("notes.txt", kMarkers);
  for (int i = 0; i < 600; ++i) {
    Write("a-rather-long-name-so-that-the-listing-takes-two-reads-" + std::to_string(i) + ".tex",
          kSource);
  }
  const DirState before = State();
  ExpectReport(RunInjected(".", "getdents64:error=EIO:when=2"), "EInOutError", "I/O error 1117.");
  EXPECT_EQ(State(), before);
}

// Only an answer of "nothing there" means there is no marker file; an error
// of the system while it is looked for is a failure like any other.
TEST_F(SweepFaultTest, MarkerFileExistenceFaults) {
  const struct {
    const char* error;
    bool no_file;  // else a failure with the message
    const char* message;
  } cases[] = {
      {"ENOENT", true, nullptr},         {"ENOTDIR", true, nullptr},
      {"ENAMETOOLONG", true, nullptr},   {"ELOOP", true, nullptr},
      {"EACCES", true, nullptr},         {"EIO", false, "I/O error 1117."},
      {"ENOMEM", false, "I/O error 8."}, {"EOVERFLOW", false, "I/O error 75."},
  };
  Write("notes.txt", kMarkers);
  Write("a.tex", kSource);
  const DirState before = State();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const RunResult result =
        RunInjected("notes.txt", std::string("newfstatat:error=") + c.error + ":when=1");
    if (c.no_file) {
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.out, "There is no file notes.txt\r\n");
      EXPECT_EQ(result.err, "");
    } else {
      ExpectReport(result, "EInOutError", c.message);
    }
    EXPECT_EQ(State(), before);
  }
  // An interrupted look is looked again.
  ExpectQuietSuccess(RunInjected("notes.txt", "newfstatat:error=EINTR:when=1"));
  EXPECT_EQ(Read("a.tex"), kStripped);
}

}  // namespace
}  // namespace testing_support
