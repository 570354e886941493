// Runs that meet in one directory, or at one file through links from two
// directories, take turns: the second waits for the first, and every file
// ends as one run alone would leave it. A run is held at a chosen call by
// strace, and the other is seen waiting, asleep between its tries at the
// lock, in /proc, so that no case depends on how fast the machine is.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "tests/command_fixture.h"
#include "tests/dir_state.h"
#include "tests/syscall_trace.h"

namespace testing_support {
namespace {

// Which file a name or a descriptor leads to.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId& other) const {
    return device == other.device && inode == other.inode;
  }
};

std::ostream& operator<<(std::ostream& out, const FileId& id) {
  return out << "file " << id.inode << " on device " << id.device;
}

FileId IdOf(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return {st.st_dev, st.st_ino};
}

nlink_t LinksOf(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_nlink;
}

// Polls process `pid`, a child of this one that is not waited for before
// this returns (so that its number stays its own), until it sleeps between
// two tries at a lock that another run holds: true then, false when it
// ends first. The command sleeps nowhere else. There is no limit on the
// wait: whatever holds the lock stays held until this returns.
bool SleepsWaitingForALock(int pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  for (;;) {
    if (ChildEnded(pid)) return false;
    // "number arguments... stack pc" while in a call, "running" otherwise.
    std::ifstream in(proc + "/syscall");
    long number = -1;
    if (in >> number && (number == SYS_clock_nanosleep || number == SYS_nanosleep)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// What a run that waited says, once, on standard error: the process it
// waited for and what it waited to lock.
std::string WaitLine(int holder, const std::string& what) {
  return "texsnip: waiting for another run (process " + std::to_string(holder) + ") to let go of " +
         what + ", for 30 s at most\r\n";
}

// A run that succeeded and said nothing but, now and then, that it waited
// for another.
void ExpectSuccessAfterWaits(const RunResult& result) {
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  std::istringstream lines(result.err);
  std::string line;
  while (std::getline(lines, line)) {
    EXPECT_EQ(line.rfind("texsnip: waiting for another run", 0), 0u) << line;
  }
}

// A plain run of the command in `dir`, started on a thread of its own;
// `waits_on` tells which file it was seen waiting to lock, if any.
class WaitingRun {
 public:
  explicit WaitingRun(RunOptions options) {
    std::future<bool> waited = waited_.get_future();
    options.while_running = [this](int pid) { waited_.set_value(SleepsWaitingForALock(pid)); };
    thread_ = std::thread([this, options] { result_ = RunBinary(options); });
    waits_ = waited.get();
  }
  ~WaitingRun() {
    if (thread_.joinable()) thread_.join();
  }
  WaitingRun(const WaitingRun&) = delete;
  WaitingRun& operator=(const WaitingRun&) = delete;

  bool waits() const { return waits_; }
  RunResult Finish() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  std::promise<bool> waited_;
  bool waits_ = false;
  RunResult result_;
  std::thread thread_;
};

// Sizes and the first byte that differs, rather than two whole files.
void ExpectBytes(const std::string& path, const std::string& expected) {
  const std::string actual = ReadFile(path);
  if (actual == expected) return;
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  const auto byte = [at](const std::string& bytes) {
    return at < bytes.size() ? std::to_string(static_cast<unsigned char>(bytes[at]))
                             : std::string("the end");
  };
  ADD_FAILURE() << path << " holds " << actual.size() << " bytes, expected " << expected.size()
                << "; they differ first at byte " << at << ": " << byte(actual) << " instead of "
                << byte(expected);
}

class ConcurrencyTest : public CommandTest {
 protected:
  // The held cases need strace to stop a run, and /proc to see the other
  // one wait.
  void RequireHolding() {
    if (!StraceWorks()) GTEST_SKIP() << "strace is not installed or cannot trace here";
    std::ifstream self("/proc/self/syscall");
    std::string first;
    if (!(self >> first)) GTEST_SKIP() << "this kernel shows no /proc/<pid>/syscall";
  }
  RunOptions OptionsIn(const std::string& dir) const {
    RunOptions options = Options({"notes.txt"});
    options.cwd = dir;
    return options;
  }
};

// A plain file (rewritten by a rename) and one with a second name
// (rewritten in place, through a journal): both ways a run writes.
void WriteBothKinds(const TempDir& dir) {
  WriteFile(dir / "notes.txt", kMarkers);
  WriteFile(dir / "a.tex", kSource);
  WriteFile(dir / "b.tex", kSource);
  ASSERT_EQ(link((dir / "b.tex").c_str(), (dir / "b-second-name").c_str()), 0);
}

void ExpectBothKindsStripped(const TempDir& dir, const FileId& b_before) {
  ExpectBytes(dir / "a.tex", kStripped);
  ExpectBytes(dir / "b.tex", kStripped);
  EXPECT_EQ(IdOf(dir / "b.tex"), b_before) << "b.tex was not rewritten in place";
  EXPECT_EQ(IdOf(dir / "b-second-name"), b_before) << "the hard link was split";
  EXPECT_EQ(LinksOf(dir / "b.tex"), 2u);
  EXPECT_EQ(Names(dir.path()),
            (std::set<std::string>{"notes.txt", "a.tex", "b.tex", "b-second-name"}));
}

// A second run in the same directory waits for the first to end, wherever
// the first stands. Without the directory's lock each hold goes wrong in
// its own way. Held before its listing, the first run is simply overtaken,
// which only the missing wait shows. Held with the journal of b.tex
// flushed, the second run takes that live journal for one a crash left,
// removes it, and waits for the lock on b.tex; the first run then
// overwrites b.tex with no journal behind it, and the second fails. Held
// half way through the overwrite of b.tex, the second run puts the old
// bytes back from the first run's journal and removes it; the first run's
// truncate then cuts those old bytes to its new size, and it reports
// success over a b.tex that holds neither version.
TEST_F(ConcurrencyTest, SecondRunInTheDirectoryWaitsForTheFirst) {
  RequireHolding();
  if (IsSkipped()) return;
  const struct {
    const char* moment;
    const char* stop_at;
  } holds[] = {
      {"before its listing", "getdents64:when=1"},
      {"with the journal of b.tex flushed", "fdatasync:when=1"},
      // The first pwrite64 puts the sizes into the journal's header.
      {"half way through the overwrite of b.tex", "pwrite64:when=2"},
  };
  for (const auto& hold : holds) {
    SCOPED_TRACE(hold.moment);
    TempDir dir;
    WriteBothKinds(dir);
    const FileId b_before = IdOf(dir / "b.tex");
    HeldRun first(OptionsIn(dir.path()), hold.stop_at, dir.path() + "-trace");
    ASSERT_TRUE(first.WaitUntilHeld()) << "the first run never reached " << hold.stop_at;
    WaitingRun second(OptionsIn(dir.path()));
    EXPECT_TRUE(second.waits()) << "the second run did not wait for the first";
    const int holder = first.pid();
    first.Release();
    const RunResult second_result = second.Finish();
    {
      SCOPED_TRACE("first run");
      ExpectQuietSuccess(first.Finish());
    }
    {
      SCOPED_TRACE("second run");
      EXPECT_EQ(second_result.status, 0);
      EXPECT_EQ(second_result.out, "");
      EXPECT_EQ(second_result.err, WaitLine(holder, "the directory ."));
    }
    ExpectBothKindsStripped(dir, b_before);
  }
}

// Runs started together, many times over, on both kinds of file: however
// they interleave, each ends silent and successful and the directory ends
// as one run would leave it, since a second pass over stripped files finds
// nothing to change. Without the directory's lock nearly every round has
// runs that fail with a write error, some that fail to finish a journal
// another run still uses, and now and then a file of neither version.
TEST_F(ConcurrencyTest, RunsStartedTogetherEndAsOneRunWould) {
  // A larger file with two names keeps a run inside its rewrite in place
  // for a while, where another run does most harm.
  std::string big_source;
  std::string big_stripped;
  for (int i = 0; big_source.size() < 256 * 1024; ++i) {
    const std::string line = "line " + std::to_string(i);
    big_source += line + "\n%<*private>\nsecret " + std::to_string(i) + "\n%</private>\n";
    big_stripped += line + "\r\n";
  }
  constexpr int kRounds = 200;
  constexpr int kRuns = 4;
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir dir;
    WriteBothKinds(dir);
    WriteFile(dir / "c.tex", kSource);
    WriteFile(dir / "d.tex", big_source);
    ASSERT_EQ(link((dir / "d.tex").c_str(), (dir / "d-second-name").c_str()), 0);
    const FileId b_before = IdOf(dir / "b.tex");
    const FileId d_before = IdOf(dir / "d.tex");
    RunResult results[kRuns];
    std::thread runs[kRuns];
    for (int i = 0; i < kRuns; ++i) {
      runs[i] = std::thread([&, i] { results[i] = RunBinary(OptionsIn(dir.path())); });
    }
    for (std::thread& run : runs) run.join();
    for (int i = 0; i < kRuns; ++i) {
      SCOPED_TRACE("run " + std::to_string(i));
      ExpectSuccessAfterWaits(results[i]);
    }
    ExpectBytes(dir / "a.tex", kStripped);
    ExpectBytes(dir / "b.tex", kStripped);
    ExpectBytes(dir / "c.tex", kStripped);
    ExpectBytes(dir / "d.tex", big_stripped);
    EXPECT_EQ(IdOf(dir / "b-second-name"), b_before);
    EXPECT_EQ(IdOf(dir / "d-second-name"), d_before);
    EXPECT_EQ(Names(dir.path()),
              (std::set<std::string>{"notes.txt", "a.tex", "b.tex", "b-second-name", "c.tex",
                                     "d.tex", "d-second-name"}));
  }
}

// One file with a name in each of two directories, rewritten in place by
// a run in each. The directories' locks are two, so the file's own lock
// makes the second run wait for the first one's rewrite. Held with its
// journal flushed, the first run has not marked the file yet: the second
// reads the old bytes, waits to rewrite them, then finds the file changed
// since it read it and fails, leaving the first run's bytes. Held half way
// through its overwrite, the file carries the first run's mark: the second
// waits before it reads a byte, then reads the first run's new bytes and
// has nothing left to change. The same holds where another user who may
// only read the file holds a lock on it, which no run waits for: the
// first run's journal is held while it lives, and the second waits for
// that instead; on main before this it took the first run's journal for a
// dead run's and put the old bytes back under it, which left the file
// torn.
TEST_F(ConcurrencyTest, RunsReachingOneFileFromTwoDirectoriesTakeTurns) {
  RequireHolding();
  if (IsSkipped()) return;
  const struct {
    const char* moment;
    const char* stop_at;
    bool second_succeeds;
    bool reader_holds_the_file;
  } holds[] = {
      {"with its journal flushed", "fdatasync:when=1", false, false},
      // The first pwrite64 puts the sizes into the journal's header.
      {"half way through its overwrite", "pwrite64:when=2", true, false},
      {"half way through its overwrite, a reader holding the file", "pwrite64:when=2", true, true},
  };
  for (const auto& hold : holds) {
    SCOPED_TRACE(hold.moment);
    if (hold.reader_holds_the_file && !CanDropPrivileges()) continue;
    TempDir first_dir;
    TempDir second_dir;
    WriteFile(first_dir / "notes.txt", kMarkers);
    WriteFile(second_dir / "notes.txt", kMarkers);
    WriteFile(first_dir / "x.tex", kSource);
    ASSERT_EQ(link((first_dir / "x.tex").c_str(), (second_dir / "y.tex").c_str()), 0);
    const FileId file = IdOf(first_dir / "x.tex");

    std::unique_ptr<FlockHolder> reader;
    if (hold.reader_holds_the_file) {
      ASSERT_EQ(chmod(first_dir.path().c_str(), 0755), 0);
      reader = std::make_unique<FlockHolder>(first_dir / "x.tex", 65534, LOCK_SH);
    }
    HeldRun first(OptionsIn(first_dir.path()), hold.stop_at, first_dir.path() + "-trace");
    ASSERT_TRUE(first.WaitUntilHeld()) << "the first run never reached " << hold.stop_at;
    // What the second run waits for: the file, or, where a reader holds
    // the file, the first run's journal.
    std::string awaited = "y.tex";
    for (const std::string& name : Names(first_dir.path())) {
      if (hold.reader_holds_the_file && name.rfind(".texsnip-journal-", 0) == 0) {
        awaited = first_dir.path() + "/" + name;
      }
    }
    WaitingRun second(OptionsIn(second_dir.path()));
    EXPECT_TRUE(second.waits()) << "the second run did not wait for the lock on the file";
    const int holder = first.pid();
    first.Release();
    const RunResult second_result = second.Finish();
    {
      SCOPED_TRACE("first run");
      ExpectQuietSuccess(first.Finish());
    }
    {
      SCOPED_TRACE("second run");
      // Only what it waited for tells the file's lock from the directory's.
      const std::string waited = WaitLine(holder, awaited);
      EXPECT_EQ(second_result.err.substr(0, waited.size()), waited);
      RunResult rest = second_result;
      rest.err = rest.err.substr(std::min(waited.size(), rest.err.size()));
      if (hold.second_succeeds) {
        ExpectQuietSuccess(rest);
      } else {
        ExpectFailure(rest, "EWriteError", "Stream write error.");
      }
    }
    ExpectBytes(first_dir / "x.tex", kStripped);
    EXPECT_EQ(IdOf(first_dir / "x.tex"), file);
    EXPECT_EQ(IdOf(second_dir / "y.tex"), file);
    EXPECT_EQ(LinksOf(first_dir / "x.tex"), 2u);
    EXPECT_EQ(Names(first_dir.path()), (std::set<std::string>{"notes.txt", "x.tex"}));
    EXPECT_EQ(Names(second_dir.path()), (std::set<std::string>{"notes.txt", "y.tex"}));
  }
}

// A run in a/ rewrites, through a link, a file of b/, with a temporary in
// b/ that it has closed and is about to rename over the file; a run in b/
// meanwhile removes the temporaries that killed runs left there. It holds
// b/'s lock, but the run in a/ does not, so the temporary must still read
// as a live run's: on main before this the run in b/ removed it, and the
// run in a/ failed with a write error.
TEST_F(ConcurrencyTest, ATemporaryAboutToBeRenamedIsNoLeftoverToARunElsewhere) {
  RequireHolding();
  if (IsSkipped()) return;
  TempDir a;
  TempDir b;
  WriteFile(a / "notes.txt", kMarkers);
  WriteFile(b / "notes.txt", kMarkers);
  WriteFile(b / "real.txt", kSource);
  ASSERT_EQ(symlink((b / "real.txt").c_str(), (a / "l.tex").c_str()), 0);
  // Held right after the temporary's descriptor is closed, which a traced
  // run finds among its calls.
  RunResult traced;
  std::string stop_at;
  std::string descriptor;
  for (const TracedCall& call :
       TraceCommandCalls(OptionsIn(a.path()), {}, a.path() + "-trace", &traced)) {
    if (call.name == "openat" && call.line.find("/.texsnip-") != std::string::npos &&
        call.line.find("O_CREAT") != std::string::npos) {
      descriptor = call.line.substr(call.line.rfind("= ") + 2);
    } else if (!descriptor.empty() && stop_at.empty() && call.name == "close" &&
               call.line.find("close(" + descriptor + ")") != std::string::npos) {
      stop_at = "close:when=" + std::to_string(call.occurrence);
    }
  }
  ExpectQuietSuccess(traced);
  ASSERT_NE(stop_at, "") << "no temporary was closed and held";
  WriteFile(b / "real.txt", kSource);
  HeldRun first(OptionsIn(a.path()), stop_at, a.path() + "-trace");
  ASSERT_TRUE(first.WaitUntilHeld()) << "the run in a/ never reached " << stop_at;
  ASSERT_EQ(Names(b.path()).size(), 3u) << "no temporary beside the link's target";
  ExpectQuietSuccess(RunBinary(OptionsIn(b.path())));
  first.Release();
  ExpectQuietSuccess(first.Finish());
  ExpectBytes(b / "real.txt", kStripped);
  EXPECT_EQ(Names(b.path()), (std::set<std::string>{"notes.txt", "real.txt"}));
}

// A user who may read the directory, or a source rewritten in place, but
// not write it, takes the lock a run needs and keeps it: the run neither
// waits nor fails, and says so only under --verbose. On main before this
// each case waited for ever.
TEST_F(ConcurrencyTest, AReaderWhoHoldsALockHoldsNoRunUp) {
  if (!CanDropPrivileges()) GTEST_SKIP() << "not root, so no other user can hold the lock";
  const struct {
    const char* what;
    const char* locked;  // "." or a source
    std::vector<std::string> args;
    int status;
    const char* err;
  } cases[] = {
      {"the directory, a rewrite", ".", {"notes.txt"}, 0, ""},
      {"the directory, a check", ".", {"--check", "notes.txt"}, 3, ""},
      {"the directory, a rewrite under --verbose",
       ".",
       {"--verbose", "notes.txt"},
       0,
       "texsnip: warning: the directory .: a lock on it is held by a process that may not write "
       "it, and is not waited for\n"},
      {"a file rewritten in place", "b.tex", {"notes.txt"}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // A directory and files that others may read, as most are.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    WriteBothKinds(dir);
    ASSERT_EQ(chmod((dir / "b.tex").c_str(), 0644), 0);
    const FileId b_before = IdOf(dir / "b.tex");
    FlockHolder reader(dir / c.locked, 65534, LOCK_SH);
    ASSERT_TRUE(reader.held()) << "nobody could not lock " << c.locked;
    RunOptions options = OptionsIn(dir.path());
    options.args = c.args;
    const RunResult result = RunBinary(options);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(BeforeSummary(result.err), Printed(c.err));
    if (c.status == 0) ExpectBothKindsStripped(dir, b_before);
  }
}

// A holder who may write the directory is waited for, the wait bounded and
// announced: --wait=0 gives up at once, having changed nothing, and with
// -r a subdirectory held keeps the run from reading any source at all,
// since every directory's journals come first.
TEST_F(ConcurrencyTest, AWriterWhoHoldsALockIsWaitedForBoundedly) {
  const struct {
    const char* what;
    const char* locked;
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {"the working directory",
       ".",
       {"--wait=0", "notes.txt"},
       "Another run held the lock of the working directory."},
      {"a subdirectory, with -r",
       "sub",
       {"--wait=0", "-r", "notes.txt"},
       "Another run held the lock of the directory sub."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteBothKinds(dir);
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    WriteFile(dir / "sub/c.tex", kSource);
    const DirState before = ReadDirState(dir.path());
    FlockHolder writer(dir / c.locked, 0, LOCK_EX);
    ASSERT_TRUE(writer.held());
    RunOptions options = OptionsIn(dir.path());
    options.args = c.args;
    ExpectFailure(RunBinary(options), "ELockError", c.message);
    EXPECT_EQ(ReadDirState(dir.path()), before) << "a file changed";
  }
}

// Waited for, the holder is named once on standard error, and the run
// goes on when the holder lets go, however long that takes.
TEST_F(ConcurrencyTest, AWaitIsAnnouncedAndEndsWhenTheHolderLetsGo) {
  RequireHolding();
  if (IsSkipped()) return;
  TempDir dir;
  WriteBothKinds(dir);
  const FileId b_before = IdOf(dir / "b.tex");
  auto writer = std::make_unique<FlockHolder>(dir.path(), 0, LOCK_EX);
  ASSERT_TRUE(writer->held());
  const int holder = writer->pid();
  WaitingRun run(OptionsIn(dir.path()));
  EXPECT_TRUE(run.waits());
  writer.reset();
  const RunResult result = run.Finish();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, WaitLine(holder, "the directory ."));
  ExpectBothKindsStripped(dir, b_before);
}

// A look that goes on without the directory's lock, since only a reader
// holds it, cannot count on no run rewriting a file while it reads it: a
// file found changed once it is read to its end fails the check instead of
// passing for what the look saw. Held once it has opened the source and
// noted its version, the check is let go once the file has grown. The hold
// is found by the looks at the open file, which come in the same number in
// every run; the reads do not, since the list of locks takes as many as
// the machine's locks fill pages.
TEST_F(ConcurrencyTest, ALookWithoutTheLockFailsOnAFileThatChangesWhileItIsRead) {
  RequireHolding();
  if (IsSkipped()) return;
  if (!CanDropPrivileges()) GTEST_SKIP() << "not root, so no other user can hold the lock";
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  WriteFile(dir / "notes.txt", kMarkers);
  WriteFile(dir / "a.tex", kStripped);
  FlockHolder reader(dir.path(), 65534, LOCK_SH);
  ASSERT_TRUE(reader.held());
  RunOptions options = OptionsIn(dir.path());
  options.args = {"--check", "notes.txt"};
  RunResult traced;
  const std::string trace = dir.path() + "-trace";
  const std::vector<TracedCall> calls = TraceCommandCalls(options, {}, trace, &traced);
  unlink(trace.c_str());
  ASSERT_EQ(traced.out, Printed("nothing private left\n"));
  // Two looks as the source is opened, the second giving its version; a
  // call is held once it is made.
  std::string stop;
  bool opened = false;
  int looks = 0;
  for (const TracedCall& call : calls) {
    opened = opened || (call.name == "openat" && call.line.find("\"a.tex\"") != std::string::npos);
    if (opened && (call.name == "newfstatat" || call.name == "fstat") && ++looks == 2) {
      stop = call.name + ":when=" + std::to_string(call.occurrence);
      break;
    }
  }
  ASSERT_NE(stop, "") << "the check never looked at a.tex as it opened it";
  HeldRun run(options, stop, trace);
  ASSERT_TRUE(run.WaitUntilHeld()) << "the check never reached " << stop;
  {
    std::ofstream grow(dir / "a.tex", std::ios::app | std::ios::binary);
    grow << "%<*private>\nsecret\n%</private>\n";
  }
  const RunResult result = run.Finish();
  unlink(trace.c_str());
  ExpectFailure(result, "EWriteError", "Stream write error.");
}

// On a file system that takes no locks the runs go on without them, as
// they always did, and --verbose says so of the directory and of a file
// rewritten through itself; a plain run stays silent.
TEST_F(ConcurrencyTest, AFileSystemWithoutLocksIsSaidUnderVerbose) {
  if (!StraceWorks()) GTEST_SKIP() << "strace is not installed or cannot trace here";
  const std::string no_locks =
      ": the file system takes no locks, so runs at once are not kept apart\n";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } runs[] = {
      {{"notes.txt"}, ""},
      {{"--verbose", "notes.txt"},
       "texsnip: warning: the directory ." + no_locks + "texsnip: warning: b.tex" + no_locks},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(::testing::PrintToString(run.args));
    TempDir dir;
    WriteBothKinds(dir);
    const FileId b_before = IdOf(dir / "b.tex");
    RunOptions options = OptionsIn(dir.path());
    options.args = run.args;
    options.wrap = StraceWrap({"flock:error=ENOLCK"});
    const RunResult result = RunBinary(options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, Printed(run.err));
    ExpectBothKindsStripped(dir, b_before);
  }
}

// Another user's lock is told apart by what the system's list of locks and
// the holder's status in /proc say. The list is longer than a page here,
// which the system hands over a page at a read, with the reader's lock,
// taken first, behind the others; and each call that reads the two can be
// interrupted by a signal, and is then made again. The check goes on at
// once either way, though --wait=0 would fail it on a lock it could not
// tell for a reader's.
TEST_F(ConcurrencyTest, AReaderIsToldApartThroughInterruptedCallsAndALongListOfLocks) {
  if (!StraceWorks()) GTEST_SKIP() << "strace is not installed or cannot trace here";
  if (!CanDropPrivileges()) GTEST_SKIP() << "not root, so no other user can hold the lock";
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  WriteFile(dir / "notes.txt", kMarkers);
  WriteFile(dir / "a.tex", kStripped);
  // The system keeps a list of locks for each processor, the newest first,
  // and shows them one processor after another: the reader and the test
  // take theirs on one processor, the reader first, so that the others
  // come before it.
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  FlockHolder reader(dir.path(), 65534, LOCK_SH);
  TempDir others;
  std::vector<int> held;
  // Each takes a line of some 50 bytes: these alone fill three pages,
  // whatever other processes hold or let go meanwhile.
  constexpr std::size_t kOthers = 250;
  while (reader.held() && held.size() < kOthers) {
    const std::string path = others / std::to_string(held.size());
    WriteFile(path, "");
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) break;
    held.push_back(fd);
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
  ASSERT_TRUE(reader.held());
  ASSERT_EQ(held.size(), kOthers) << "too few locks could be taken";
  RunOptions options = OptionsIn(dir.path());
  options.args = {"--wait=0", "--check", "notes.txt"};
  RunResult traced;
  const std::string trace = dir.path() + "-trace";
  const std::vector<TracedCall> calls = TraceCommandCalls(options, {}, trace, &traced);
  unlink(trace.c_str());
  EXPECT_EQ(traced.out, Printed("nothing private left\n"));
  EXPECT_EQ(traced.status, 0);
  // The opens of the list and of the holder's status, and the first read
  // of each.
  const std::string status = "/proc/" + std::to_string(reader.pid()) + "/status";
  std::vector<std::string> interrupted;
  for (const std::string& path : {std::string("/proc/locks"), status}) {
    std::size_t open_at = calls.size();
    for (std::size_t i = 0; i < calls.size() && open_at == calls.size(); ++i) {
      if (calls[i].name == "openat" && calls[i].line.find('"' + path + '"') != std::string::npos) {
        open_at = i;
      }
    }
    ASSERT_LT(open_at, calls.size()) << "the check never opened " << path;
    const std::string& line = calls[open_at].line;
    const std::string fd = line.substr(line.rfind("= ") + 2);
    interrupted.push_back("openat:error=EINTR:when=" + std::to_string(calls[open_at].occurrence));
    for (std::size_t i = open_at + 1; i < calls.size(); ++i) {
      if (calls[i].name == "read" && calls[i].line.find("read(" + fd + ",") != std::string::npos) {
        interrupted.push_back("read:error=EINTR:when=" + std::to_string(calls[i].occurrence));
        break;
      }
    }
  }
  ASSERT_EQ(interrupted.size(), 4u) << "a read of the list or of the status is missing";
  for (const std::string& injection : interrupted) {
    SCOPED_TRACE(injection);
    RunOptions run = options;
    run.wrap = StraceWrap({injection});
    const RunResult result = RunBinary(run);
    EXPECT_EQ(result.out, Printed("nothing private left\n"));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(BeforeSummary(result.err), "");
  }
  for (const int fd : held) close(fd);
}

}  // namespace
}  // namespace testing_support
