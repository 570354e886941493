// Every failed run ends with the two-line report on standard output, nothing
// on standard error and status 1, and leaves the files as the failure found
// them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "tests/command_fixture.h"

namespace testing_support {
namespace {

// The location digits are the one part of a report that tests cannot know.
std::string ReportPattern(const std::string& kind, const std::string& module,
                          const std::string& message) {
  return "Exception " + kind + " in module " + module + " at [0-9A-F]{8}\\.\n" + message + "\r\n";
}

std::string EscapeForRegex(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

void ExpectReport(const RunResult& result, const std::string& kind, const std::string& message,
                  const std::string& module = ModuleName()) {
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(std::regex_match(
      result.out, std::regex(ReportPattern(kind, EscapeForRegex(module), EscapeForRegex(message)))))
      << "got: " << result.out;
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

TEST_F(CommandTest, ShortWriteIsAWriteError) {
  Write("notes.txt", kMarkers);
  Write("a.tex", kSource);
  RunOptions options = Options({"notes.txt"});
  options.file_size_limit = 8;
  ExpectReport(RunBinary(options), "EWriteError", "Stream write error.");
}

TEST_F(CommandTest, LineLargerThanTheMemoryLimitIsOutOfMemory) {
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

}  // namespace
}  // namespace testing_support
