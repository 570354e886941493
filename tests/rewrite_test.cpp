// A rewrite never loses a file: whatever fails, and whenever the process
// dies, each .tex file holds its old bytes or its new ones, keeps what the
// user sees of it (name, mode, owner, links), and no temporary stays.
// Faults are real: resource limits, small file systems in a private mount
// namespace, and system calls failed by strace.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "tests/command_fixture.h"
#include "tests/mount_namespace.h"
#include "tests/syscall_trace.h"

namespace testing_support {
namespace {

void ExpectUntouched(const Facts& before, const Facts& after) {
  EXPECT_EQ(after.bytes, before.bytes);
  EXPECT_EQ(after.mode, before.mode);
  EXPECT_EQ(after.uid, before.uid);
  EXPECT_EQ(after.inode, before.inode);
  EXPECT_EQ(after.links, before.links);
}

class RewriteTest : public CommandTest {
 protected:
  // Wine cuts a file to its new size in its server, out of strace's reach,
  // so under Wine the kill that leaves new bytes over the old tail lands at
  // the command's next call of its own after the overwrite: the seek that
  // puts the file position back. strace counts a call's occurrences thread
  // by thread, so they are counted in the thread that made the overwrite.
  // That thread's first positioned write seals the journal; the second is
  // the overwrite.
  std::string KillAfterTheOverwriteUnderWine() {
    const std::string trace = dir_.path() + "-trace";
    RunOptions options = Options({"notes.txt"});
    options.wrap = {"strace", "-f", "-qq", "-o", trace};
    const RunResult result = RunBinary(options);
    std::ifstream in(trace);
    std::string line;
    std::string thread;
    std::map<std::string, int> seeks;
    std::map<std::string, int> positioned_writes;
    std::string kill_at;
    while (kill_at.empty() && std::getline(in, line)) {
      const std::string pid = line.substr(0, line.find(' '));
      const std::string::size_type call = line.find_first_not_of(' ', pid.size());
      if (call == std::string::npos) continue;
      if (line.compare(call, 9, "pwrite64(") == 0 && ++positioned_writes[pid] == 2) thread = pid;
      if (line.compare(call, 6, "lseek(") != 0) continue;
      const int seek = ++seeks[pid];
      if (pid == thread) kill_at = "lseek:signal=KILL:when=" + std::to_string(seek);
    }
    unlink(trace.c_str());
    EXPECT_EQ(result.status, 0) << result.out;
    return kill_at;
  }

  void SetUp() override {
    CommandTest::SetUp();
    if (IsSkipped()) return;
    Write("notes.txt", kMarkers);
    Write("a.tex", kSource);
  }
  Facts Of(const std::string& name) { return FactsOf(dir_ / name); }
  std::set<std::string> Listing() { return Names(dir_.path()); }

  // A private mount namespace for this test process alone (each test runs
  // in a process of its own under ctest), so mounts vanish with it.
  void EnterMountNamespace() {
    const std::string why = EnterPrivateMountNamespace(dir_.path());
    if (!why.empty()) GTEST_SKIP() << why;
  }
  void RequireStrace() {
    if (!OnPath("strace")) {
      GTEST_SKIP() << "needs strace to fail system calls, and it is not installed "
                      "(bash tests/run.sh installs it)";
    }
    if (RunTool("strace", {"-o", "/dev/null", "true"}).status != 0) {
      GTEST_SKIP() << "strace cannot trace processes here";
    }
  }
  RunResult RunTraced(const std::vector<std::string>& injections) {
    RunOptions options = Options({"notes.txt"});
    options.wrap = {"strace", "-f", "-o", "/dev/null"};
    for (const std::string& inject : injections) {
      options.wrap.push_back("-e");
      options.wrap.push_back("inject=" + inject);
    }
    return RunBinary(options);
  }
};

TEST_F(RewriteTest, KeepsModeOwnerAndExtendedAttributes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file another owner";
  ASSERT_EQ(chmod((dir_ / "a.tex").c_str(), 0604), 0);
  ASSERT_EQ(chown((dir_ / "a.tex").c_str(), 1234, 5678), 0);
  const bool xattrs = setxattr((dir_ / "a.tex").c_str(), "user.note", "kept", 4, 0) == 0;
  const std::set<std::string> names = Listing();
  ExpectQuietSuccess(Run({"notes.txt"}));
  const Facts after = Of("a.tex");
  EXPECT_EQ(after.bytes, kStripped);
  EXPECT_EQ(after.mode, 0604u);
  EXPECT_EQ(after.uid, 1234u);
  EXPECT_EQ(after.gid, 5678u);
  if (xattrs) {
    char value[16] = {};
    EXPECT_EQ(getxattr((dir_ / "a.tex").c_str(), "user.note", value, sizeof value), 4);
    EXPECT_STREQ(value, "kept");
  }
  EXPECT_EQ(Listing(), names);
}

TEST_F(RewriteTest, EveryHardLinkShowsTheNewContent) {
  ASSERT_EQ(link((dir_ / "a.tex").c_str(), (dir_ / "other-name.txt").c_str()), 0);
  const Facts before = Of("a.tex");
  const std::set<std::string> names = Listing();
  ExpectQuietSuccess(Run({"notes.txt"}));
  const Facts after = Of("a.tex");
  EXPECT_EQ(after.bytes, kStripped);
  EXPECT_EQ(Read("other-name.txt"), kStripped);
  EXPECT_EQ(after.inode, before.inode);
  EXPECT_EQ(after.links, 2u);
  EXPECT_EQ(Listing(), names);
}

TEST_F(RewriteTest, LinksStayLinksAndTheirTargetIsRewritten) {
  // A chain of links inside the directory, and a link into another one.
  TempDir elsewhere;
  WriteFile(elsewhere / "far.txt", kSource);
  ASSERT_EQ(mkdir((dir_ / "sub").c_str(), 0755), 0);
  Write("sub/near.txt", kSource);
  ASSERT_EQ(symlink("sub/near.txt", (dir_ / "l2").c_str()), 0);
  ASSERT_EQ(symlink("l2", (dir_ / "l1").c_str()), 0);
  ASSERT_EQ(symlink("l1", (dir_ / "chain.tex").c_str()), 0);
  ASSERT_EQ(symlink((elsewhere / "far.txt").c_str(), (dir_ / "far.tex").c_str()), 0);
  const DirState before = State();
  const std::set<std::string> far_names = Names(elsewhere.path());
  ExpectQuietSuccess(Run({"notes.txt"}));
  DirState expected = before;
  expected["a.tex"] = std::string("file:") + kStripped;
  expected["sub/near.txt"] = std::string("file:") + kStripped;
  EXPECT_EQ(State(), expected);
  EXPECT_EQ(ReadFile(elsewhere / "far.txt"), kStripped);
  EXPECT_EQ(Names(elsewhere.path()), far_names);
}

TEST_F(RewriteTest, UnwritableDirectoryRewritesInPlace) {
  if (!CanDropPrivileges()) GTEST_SKIP() << "needs root to run as an unprivileged user";
  GiveToNobody(dir_.path());
  const Facts before = Of("a.tex");
  ASSERT_EQ(chmod(dir_.path().c_str(), 0555), 0);
  RunOptions options = Options({"notes.txt"});
  options.unprivileged = true;
  ExpectQuietSuccess(RunBinary(options));
  const Facts after = Of("a.tex");
  EXPECT_EQ(after.bytes, kStripped);
  EXPECT_EQ(after.inode, before.inode);
  EXPECT_EQ(after.mode, before.mode);
  EXPECT_EQ(Listing(), (std::set<std::string>{"notes.txt", "a.tex"}));
}

TEST_F(RewriteTest, ReadOnlyFileFailsToBeCreatedAndStaysAsItWas) {
  if (!CanDropPrivileges()) GTEST_SKIP() << "needs root to run as an unprivileged user";
  GiveToNobody(dir_.path());
  ASSERT_EQ(chmod((dir_ / "a.tex").c_str(), 0444), 0);
  const Facts before = Of("a.tex");
  RunOptions options = Options({"notes.txt"});
  options.unprivileged = true;
  ExpectFailure(RunBinary(options), "EFCreateError", "Cannot create file a.tex.");
  ExpectUntouched(before, Of("a.tex"));
  EXPECT_EQ(Listing(), (std::set<std::string>{"notes.txt", "a.tex"}));
}

TEST_F(RewriteTest, ImmutableFileFailsToBeCreatedAndStaysAsItWas) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a file immutable";
  const int fd = open((dir_ / "a.tex").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  int flags = 0;
  const bool immutable = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                         (flags |= FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  if (!immutable) {
    close(fd);
    GTEST_SKIP() << "this file system has no immutable flag";
  }
  const Facts before = Of("a.tex");
  const RunResult result = Run({"notes.txt"});
  flags &= ~FS_IMMUTABLE_FL;
  ioctl(fd, FS_IOC_SETFLAGS, &flags);
  close(fd);
  ExpectFailure(result, "EFCreateError", "Cannot create file a.tex.");
  ExpectUntouched(before, Of("a.tex"));
  EXPECT_EQ(Listing(), (std::set<std::string>{"notes.txt", "a.tex"}));
}

TEST_F(RewriteTest, BindMountedFiles) {
  EnterMountNamespace();
  if (IsSkipped()) return;
  const std::string file = dir_ / "a.tex";
  // A writable bind mount cannot be renamed over, so it is rewritten in place.
  ASSERT_EQ(mount(file.c_str(), file.c_str(), nullptr, MS_BIND, nullptr), 0);
  const Facts before = Of("a.tex");
  ExpectQuietSuccess(Run({"notes.txt"}));
  const Facts after = Of("a.tex");
  EXPECT_EQ(after.bytes, kStripped);
  EXPECT_EQ(after.inode, before.inode);
  EXPECT_EQ(Listing(), (std::set<std::string>{"notes.txt", "a.tex"}));

  // A read-only one may not be written at all.
  Write("a.tex", kSource);
  ASSERT_EQ(mount(nullptr, file.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  const Facts read_only = Of("a.tex");
  ExpectFailure(Run({"notes.txt"}), "EFCreateError", "Cannot create file a.tex.");
  ExpectUntouched(read_only, Of("a.tex"));
  umount2(file.c_str(), MNT_DETACH);
}

TEST_F(RewriteTest, FileSizeLimitLeavesTheOriginal) {
  std::string big;
  while (big.size() < 100000) big += "line of a longer source file\n";
  Write("a.tex", big);
  Write("b.tex", kSource);
  const Facts before = Of("a.tex");
  const Facts b_before = Of("b.tex");
  RunOptions options = Options({"notes.txt"});
  options.file_size_limit = 10000;  // a short write, then EFBIG
  ExpectFailure(RunBinary(options), "EWriteError", "Stream write error.");
  ExpectUntouched(before, Of("a.tex"));
  ExpectUntouched(b_before, Of("b.tex"));
  EXPECT_EQ(Listing(), (std::set<std::string>{"notes.txt", "a.tex", "b.tex"}));
}

// A file with two names is rewritten through itself; when that fails half
// way, its old bytes are put back.
TEST_F(RewriteTest, FailedRewriteInPlacePutsTheOldBytesBack) {
  std::string big;
  while (big.size() < 100000) big += "line of a longer source file\n";
  Write("a.tex", big);
  ASSERT_EQ(link((dir_ / "a.tex").c_str(), (dir_ / "second-name").c_str()), 0);
  const Facts before = Of("a.tex");
  RunOptions options = Options({"notes.txt"});
  options.file_size_limit = 10000;
  ExpectFailure(RunBinary(options), "EWriteError", "Stream write error.");
  ExpectUntouched(before, Of("a.tex"));
  EXPECT_EQ(Listing(), (std::set<std::string>{"notes.txt", "a.tex", "second-name"}));
}

class SmallDiskTest : public RewriteTest {
 protected:
  // Mounts a tmpfs with `options` on a fresh directory and puts the marker
  // file and `source` (as a.tex) on it.
  std::string MountSmallDisk(const std::string& options, const std::string& source) {
    if (!OnWindows()) {
      EnterMountNamespace();
    } else if (geteuid() != 0) {
      [] { GTEST_SKIP() << "needs root to mount a small file system"; }();
    }
    // Wine's server opens the files, and it sees no private mounts: for
    // texsnip.exe the small disk is mounted for everyone, and unmounted
    // when the case ends.
    if (IsSkipped()) return "";
    const std::string mnt = dir_ / "mnt";
    EXPECT_EQ(mkdir(mnt.c_str(), 0755), 0);
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      ADD_FAILURE() << "cannot mount tmpfs with " << options;
      return "";
    }
    mounted_ = mnt;
    // Under Wine every file system but the root one has the volume serial
    // 0, and a directory's file index is its inode, which a tmpfs numbers
    // on its own (Linux 5.9 on): the working directories of two small
    // disks mounted at once are one directory to Windows, and a run in one
    // would wait for the lock of a run in the other. So one small disk is
    // mounted at a time, whatever ctest starts together.
    if (OnWindows()) {
      one_at_a_time_ =
          open("/tmp/texsnip-wine-small-disk.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      EXPECT_GE(one_at_a_time_, 0);
      if (one_at_a_time_ >= 0) {
        EXPECT_EQ(flock(one_at_a_time_, LOCK_EX), 0);
      }
    }
    const std::string work = mnt + "/work";
    EXPECT_EQ(mkdir(work.c_str(), 0755), 0);
    WriteFile(work + "/notes.txt", kMarkers);
    WriteFile(work + "/a.tex", source);
    return work;
  }
  void TearDown() override {
    if (!mounted_.empty()) umount2(mounted_.c_str(), MNT_DETACH);
    if (one_at_a_time_ >= 0) close(one_at_a_time_);
  }
  std::string mounted_;
  int one_at_a_time_ = -1;
};

TEST_F(SmallDiskTest, FullDiskLeavesTheOriginal) {
  // 40 KB of source on a 64 KB disk: the temporary cannot hold its copy.
  std::string source;
  while (source.size() < 40000) source += "a line without any marker\n";
  const std::string mnt = MountSmallDisk("size=64k", source);
  if (mnt.empty()) return;
  const Facts before = FactsOf(mnt + "/a.tex");
  RunOptions options = Options({"notes.txt"});
  options.cwd = mnt;
  ExpectFailure(RunBinary(options), "EWriteError", "Stream write error.");
  ExpectUntouched(before, FactsOf(mnt + "/a.tex"));
  EXPECT_EQ(Names(mnt), (std::set<std::string>{"notes.txt", "a.tex"}));
}

// A file system out of inodes is as full as one out of blocks: no reason to
// rewrite a file through itself, where a failure half way would cost more.
TEST_F(SmallDiskTest, NoInodeForATemporaryFailsAndLeavesTheOriginal) {
  // The root, its working directory, the marker file and a.tex: no inode
  // is left for a temporary.
  const std::string mnt = MountSmallDisk("size=1m,nr_inodes=4", kSource);
  if (mnt.empty()) return;
  const Facts before = FactsOf(mnt + "/a.tex");
  RunOptions options = Options({"notes.txt"});
  options.cwd = mnt;
  ExpectFailure(RunBinary(options), "EWriteError", "Stream write error.");
  ExpectUntouched(before, FactsOf(mnt + "/a.tex"));
  EXPECT_EQ(Names(mnt), (std::set<std::string>{"notes.txt", "a.tex"}));
}

TEST_F(RewriteTest, FailedFlushStopsAtThatFile) {
  RequireStrace();
  if (IsSkipped()) return;
  Write("b.tex", kSource);
  Write("c.tex", kSource);
  const Facts b_before = Of("b.tex");
  const Facts c_before = Of("c.tex");
  // The shared flush fails, so each file is flushed on its own, and the
  // second of those is b.tex's: a.tex ends rewritten, b.tex and c.tex not.
  // Each is a whole flush, which takes the temporary's mode and attributes
  // with its bytes.
  ExpectFailure(RunTraced({"syncfs:error=EIO", "fsync:error=EIO:when=2"}), "EWriteError",
                "Stream write error.");
  EXPECT_EQ(Read("a.tex"), kStripped);
  ExpectUntouched(b_before, Of("b.tex"));
  ExpectUntouched(c_before, Of("c.tex"));
  EXPECT_EQ(Listing(), (std::set<std::string>{"notes.txt", "a.tex", "b.tex", "c.tex"}));
}

TEST_F(RewriteTest, FailedSharedFlushIsCheckedFileByFile) {
  RequireStrace();
  if (IsSkipped()) return;
  Write("b.tex", kSource);
  // Each file's own flush succeeds, so every file is safely on the disk.
  ExpectQuietSuccess(RunTraced({"syncfs:error=EIO"}));
  EXPECT_EQ(Read("a.tex"), kStripped);
  EXPECT_EQ(Read("b.tex"), kStripped);
  EXPECT_EQ(Listing(), (std::set<std::string>{"notes.txt", "a.tex", "b.tex"}));
}

TEST_F(RewriteTest, RefusedRenameRewritesInPlace) {
  RequireStrace();
  if (IsSkipped()) return;
  for (const char* refusal : {
           "rename:error=EXDEV",  // the file lies on another file system than its directory
           "rename:error=EBUSY",  // a mount point
           "rename:error=EPERM",  // a sticky directory, or an entry that may not be replaced
       }) {
    SCOPED_TRACE(refusal);
    Write("a.tex", kSource);
    const Facts before = Of("a.tex");
    ExpectQuietSuccess(RunTraced({refusal}));
    const Facts after = Of("a.tex");
    EXPECT_EQ(after.bytes, kStripped);
    EXPECT_EQ(after.inode, before.inode);
    EXPECT_EQ(after.mode, before.mode);
    EXPECT_EQ(Listing(), (std::set<std::string>{"notes.txt", "a.tex"}));
  }
}

// Another program that has a file of the scratch directory open from its
// start until it is destroyed. Against the Windows build that is a Windows
// program under the same Wine server, opening the file with the access and
// the sharing given (each of the letters "r", "w", "d", or "-" for no
// sharing); the constructor returns only once the file is open, so the
// command runs while it is held. On Linux no sharing mode exists, and an
// open descriptor of this process stands in for it.
class HeldOpen {
 public:
  HeldOpen(const RunOptions& like, const std::string& dir, const std::string& name,
           const std::string& access, const std::string& sharing) {
    if (!OnWindows()) {
      fd_ = open((dir + "/" + name).c_str(), O_RDONLY);
      held_ = fd_ >= 0;
      return;
    }
    const char* exe = getenv("TEXSNIP_WINDOWS_HOLD_OPEN_EXE");
    if (exe == nullptr || *exe == '\0') return;
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0) return;
    if (pipe(from_child) != 0) {
      close(to_child[0]);
      close(to_child[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) close(fd);
      if (chdir(dir.c_str()) != 0) _exit(127);
      if (!like.wine_prefix.empty()) setenv("WINEPREFIX", like.wine_prefix.c_str(), 1);
      execl(like.wine_loader.c_str(), like.wine_loader.c_str(), exe, name.c_str(), access.c_str(),
            sharing.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    to_child_ = to_child[1];
    // The line is read before anything else happens: the file is open
    // once it has come, and the helper has failed when its output ends
    // without it.
    std::string line;
    char c = 0;
    while (read(from_child[0], &c, 1) == 1 && c != '\n') line += c;
    close(from_child[0]);
    // A Windows program's standard output ends its lines with CR LF.
    held_ = line == "held" || line == "held\r";
  }
  ~HeldOpen() {
    if (fd_ >= 0) close(fd_);
    if (to_child_ >= 0) close(to_child_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  HeldOpen(const HeldOpen&) = delete;
  HeldOpen& operator=(const HeldOpen&) = delete;

  bool held() const { return held_; }

 private:
  int fd_ = -1;
  int to_child_ = -1;
  pid_t pid_ = -1;
  bool held_ = false;
};

// A source that another program holds open is rewritten whenever the
// system lets any program do so, and otherwise fails at once, naming it.
// Each row is one of doc/windows.md's table of held files: the holder's
// access and what it shares. A file whose reading is not shared cannot be
// read at all; one shared for reading alone can be neither written nor
// replaced. Under Wine no rename replaces a held file: it is tried for
// about a second, in case the holder lets go, and then a file whose
// writing is shared is rewritten in place, keeping its identity, and one
// shared for deletion alone fails. (Windows 10 1809 and later replaces a
// file whose deletion is shared at once, which the platform layer's own
// tests show through a stand-in for the call.) On Linux nothing stands in
// the way of the rename.
TEST_F(RewriteTest, FileThatAnotherProgramHoldsOpenIsRewrittenWhereTheSystemAllows) {
  enum class Outcome { kRenamed, kInPlace, kRefused, kUnwritable, kUnreadable };
  const auto expected = [](const std::string& sharing) {
    if (!OnWindows()) return Outcome::kRenamed;
    if (sharing.find('r') == std::string::npos) return Outcome::kUnreadable;
    // Wine has no rename that replaces an open file, so a holder that
    // shares deletion stands in the way of the plain one as any holder
    // does there.
    if (sharing.find('w') != std::string::npos) return Outcome::kInPlace;
    if (sharing.find('d') != std::string::npos) return Outcome::kRefused;
    return Outcome::kUnwritable;
  };
  for (const char* access : {"r", "w", "rw", "rwd"}) {
    for (const char* sharing : {"-", "r", "w", "d", "rw", "rd", "wd", "rwd"}) {
      SCOPED_TRACE(std::string("access ") + access + ", sharing " + sharing);
      Write("a.tex", kSource);
      const Facts before = Of("a.tex");
      RunResult result;
      {
        const HeldOpen other(Options({}), dir_.path(), "a.tex", access, sharing);
        ASSERT_TRUE(other.held()) << "the helper could not open the file (against the Windows "
                                     "build it is named by TEXSNIP_WINDOWS_HOLD_OPEN_EXE)";
        result = Run({"notes.txt"});
      }
      const Facts after = Of("a.tex");
      switch (expected(sharing)) {
        case Outcome::kRenamed:
          ExpectQuietSuccess(result);
          EXPECT_EQ(after.bytes, kStripped);
          EXPECT_NE(after.inode, before.inode);
          break;
        case Outcome::kInPlace:
          ExpectQuietSuccess(result);
          EXPECT_EQ(after.bytes, kStripped);
          EXPECT_EQ(after.inode, before.inode);
          break;
        case Outcome::kRefused:
          ExpectFailure(result, "EFCreateError", "Cannot create file a.tex.");
          ExpectUntouched(before, after);
          break;
        case Outcome::kUnwritable:
          ExpectFailure(result, "EFCreateError", "Cannot create file a.tex.");
          ExpectUntouched(before, after);
          break;
        case Outcome::kUnreadable:
          ExpectFailure(result, "EInOutError", "I/O error 32: a.tex.");
          ExpectUntouched(before, after);
          break;
      }
      EXPECT_EQ(Listing(), (std::set<std::string>{"notes.txt", "a.tex"}));
    }
  }
}

TEST_F(RewriteTest, OtherRenameFailureLeavesTheOriginal) {
  RequireStrace();
  if (IsSkipped()) return;
  const Facts before = Of("a.tex");
  ExpectFailure(RunTraced({"rename:error=EIO"}), "EWriteError", "Stream write error.");
  ExpectUntouched(before, Of("a.tex"));
  EXPECT_EQ(Listing(), (std::set<std::string>{"notes.txt", "a.tex"}));
}

TEST_F(RewriteTest, TerminationDuringTheRewriteRemovesTheTemporary) {
  RequireStrace();
  if (IsSkipped()) return;
  const Facts before = Of("a.tex");
  // At the shared flush, and at a file's own flush after that failed.
  for (const auto& injections : std::vector<std::vector<std::string>>{
           {"syncfs:signal=TERM"}, {"syncfs:error=EIO", "fsync:signal=TERM"}}) {
    const RunResult result = RunTraced(injections);
    EXPECT_TRUE(result.signal == SIGTERM || result.status == 128 + SIGTERM) << result.status;
    EXPECT_EQ(result.out, "");
    ExpectUntouched(before, Of("a.tex"));
    EXPECT_EQ(Listing(), (std::set<std::string>{"notes.txt", "a.tex"}));
  }
}

// A file with two names is rewritten through itself. A termination while
// that happens must wait until the file is whole: the new content is
// shorter, so a cut after the write would leave the old tail behind it.
// Every signal that ends a process and can be caught is held, and cleans up
// as SIGTERM does once the file is whole.
TEST_F(RewriteTest, TerminationDuringARewriteInPlaceWaitsForTheWholeFile) {
  RequireStrace();
  if (IsSkipped()) return;
  // SIGQUIT dumps core by default, into the directory under test.
  const struct rlimit no_core = {0, 0};
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &no_core), 0);
  ASSERT_EQ(link((dir_ / "a.tex").c_str(), (dir_ / "second-name").c_str()), 0);
  // The first real-time signal that the C library leaves to programs.
  const std::string real_time = std::to_string(SIGRTMIN);
  for (const std::string name : {"TERM", "INT", "HUP", "QUIT", "USR1", "USR2", "ALRM", "VTALRM",
                                 "PROF", "XCPU", "IO", "PWR", real_time.c_str()}) {
    SCOPED_TRACE(name);
    Write("a.tex", kSource);
    // The first positioned write seals the journal; the second starts the
    // overwrite.
    const RunResult result = RunTraced({"pwrite64:signal=" + name + ":when=2"});
    EXPECT_NE(result.signal, 0) << result.status;
    EXPECT_EQ(Read("a.tex"), kStripped);
    EXPECT_EQ(Read("second-name"), kStripped);
    EXPECT_EQ(Listing(), (std::set<std::string>{"notes.txt", "a.tex", "second-name"}));
  }
}

// The file carries its journal's mark from before its first byte changes
// until the journal is gone. A terminating signal that comes as the mark
// is set waits as it does during the overwrite: on main before this it
// ended the run there, leaving a mark that no journal vouched for on a
// file every later run then stopped at. A mark that cannot be set stops
// the rewrite in place before anything changes: as a file system that
// keeps no marks where it says so, and as a failure to write otherwise.
TEST_F(RewriteTest, TheMarkOfARewriteInPlaceIsSetWholeOrNotAtAll) {
  RequireStrace();
  if (IsSkipped()) return;
  ASSERT_EQ(link((dir_ / "a.tex").c_str(), (dir_ / "second-name").c_str()), 0);
  const auto marked = [this] {
    return getxattr((dir_ / "a.tex").c_str(), "user.texsnip.journal", nullptr, 0) >= 0;
  };
  {
    SCOPED_TRACE("a signal as the mark is set");
    Write("a.tex", kSource);
    const RunResult result = RunTraced({"fsetxattr:signal=TERM:when=1"});
    EXPECT_EQ(result.signal, SIGTERM) << result.status;
    EXPECT_EQ(Read("second-name"), kStripped);
    EXPECT_FALSE(marked());
    EXPECT_EQ(Listing(), (std::set<std::string>{"notes.txt", "a.tex", "second-name"}));
  }
  const struct {
    const char* fault;
    const char* kind;
    const char* message;
  } refusals[] = {
      {"fsetxattr:error=EOPNOTSUPP:when=1", "EJournalError",
       "Cannot rewrite a.tex through itself: its file system keeps no mark of a pending rewrite "
       "on it."},
      {"fsetxattr:error=EDQUOT:when=1", "EWriteError", "Stream write error."},
      // The mark's own flush, a whole one, comes after the directory's.
      {"fsync:error=EIO:when=2", "EWriteError", "Stream write error."},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.fault);
    Write("a.tex", kSource);
    const Facts before = Of("a.tex");
    ExpectFailure(RunTraced({refusal.fault}), refusal.kind, refusal.message);
    ExpectUntouched(before, Of("a.tex"));
    EXPECT_FALSE(marked());
    EXPECT_EQ(Listing(), (std::set<std::string>{"notes.txt", "a.tex", "second-name"}));
  }
}

// The real-time signals end a process by default, as SIGTERM does, and
// the C library chooses their numbers when the program starts, so that no
// list of constants names them. Each end of their range is sent to a run
// held inside a rewrite: by a rename once the temporary is made, and
// through the file itself once the overwrite has begun.
TEST_F(RewriteTest, RealTimeSignalDuringARewriteLeavesNoTemporaryAndEachFileWhole) {
  RequireStrace();
  if (IsSkipped()) return;
  struct Way {
    const char* label;
    bool in_place;
    const char* stop_at;
  };
  const Way ways[] = {
      {"by rename", false, "syncfs:when=1"},
      // The first positioned write seals the journal; the second starts
      // the overwrite.
      {"in place", true, "pwrite64:when=2"},
  };
  for (const Way& way : ways) {
    for (const int signal_number : {SIGRTMIN, SIGRTMAX}) {
      SCOPED_TRACE(std::string(way.label) + ", signal " + std::to_string(signal_number));
      Write("a.tex", kSource);
      unlink((dir_ / "second-name").c_str());
      std::set<std::string> names = {"notes.txt", "a.tex"};
      if (way.in_place) {
        ASSERT_EQ(link((dir_ / "a.tex").c_str(), (dir_ / "second-name").c_str()), 0);
        names.insert("second-name");
      }
      HeldRun run(Options({"notes.txt"}), way.stop_at, dir_.path() + "-trace");
      ASSERT_TRUE(run.WaitUntilHeld()) << "the run never reached " << way.stop_at;
      std::set<std::string> made = Listing();
      for (const std::string& name : names) made.erase(name);
      ASSERT_EQ(made.size(), 1u) << "no temporary or journal while the run is held";
      EXPECT_EQ(made.begin()->rfind(way.in_place ? ".texsnip-journal-" : ".texsnip-", 0), 0u)
          << *made.begin();
      run.Signal(signal_number);
      const RunResult result = run.Finish();
      EXPECT_TRUE(result.signal == signal_number || result.status == 128 + signal_number)
          << result.status << " " << result.signal;
      EXPECT_EQ(result.out, "");
      // A rewrite in place goes on to its end before the signal takes it.
      const char* const whole = way.in_place ? kStripped : kSource;
      EXPECT_EQ(Read("a.tex"), whole);
      if (way.in_place) {
        EXPECT_EQ(Read("second-name"), whole);
      }
      EXPECT_EQ(Listing(), names);
    }
  }
}

// An interrupt (SIGINT; Ctrl-C on Windows) that arrives while a temporary
// exists removes it, and the file keeps its old bytes. The run is held
// right after the temporary's flush, so the interrupt lands there however
// loaded the machine is: the flush of the file system on Linux, the
// temporary's own under Wine, which flushes file by file.
TEST_F(RewriteTest, InterruptWhileATemporaryExistsRemovesIt) {
  RequireStrace();
  if (IsSkipped()) return;
  // Windows runs a console handler on a thread of its own, which the main
  // thread does not wait for: let go on, it could finish the run and end
  // the process before the handler's thread has begun. So under Wine the
  // main thread is held again at its next look at a file by name (whether
  // the file is still as it was read, before the hold around the rename)
  // for as long as another thread of its process lives. The handler stops
  // it there and ends the process; a handler that returns without ending
  // it lets the main thread finish the run, and the test fail.
  HeldRun run(Options({"notes.txt"}), OnWindows() ? "fsync:when=1" : "syncfs:when=1",
              dir_.path() + "-trace", OnWindows() ? SYS_newfstatat : -1);
  ASSERT_TRUE(run.WaitUntilHeld()) << "the run ended before its flush";
  std::set<std::string> temporaries = Listing();
  temporaries.erase("notes.txt");
  temporaries.erase("a.tex");
  ASSERT_EQ(temporaries.size(), 1u) << "no temporary while the run is held";
  EXPECT_EQ(temporaries.begin()->rfind(".texsnip-", 0), 0u) << *temporaries.begin();
  run.Signal(SIGINT);
  const RunResult result = run.Finish();
  if (OnWindows()) {
    // Windows ends an interrupted process with STATUS_CONTROL_C_EXIT, whose
    // low byte Wine passes on as the exit status.
    EXPECT_EQ(result.status, 0x3A) << result.status << " " << result.signal;
  } else {
    // On Linux the handler runs in the main thread as it returns from the
    // held call, before it can go on to the rename.
    EXPECT_TRUE(result.signal == SIGINT || result.status == 128 + SIGINT)
        << result.status << " " << result.signal;
  }
  EXPECT_EQ(Read("a.tex"), kSource);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(Listing(), (std::set<std::string>{"notes.txt", "a.tex"}));
}

// A kill leaves the temporary it was making, holding stripped bytes that
// no run will use; the next run that rewrites the directory removes it,
// under the directory's lock. Whatever else bears such a name stays: a
// temporary another run still holds, another user's, one with a second
// name, a link, a directory, a name of another length. A look changes
// nothing. On main before this every temporary a kill left stayed for
// ever.
TEST_F(RewriteTest, KillLeavesAHiddenTemporaryThatTheNextRunRemoves) {
  RequireStrace();
  if (IsSkipped()) return;
  const Facts before = Of("a.tex");
  EXPECT_NE(RunTraced({"rename:signal=KILL"}).status, 0);
  ExpectUntouched(before, Of("a.tex"));
  std::set<std::string> names = Listing();
  names.erase("notes.txt");
  names.erase("a.tex");
  ASSERT_EQ(names.size(), 1u);
  const std::string leftover = *names.begin();
  EXPECT_EQ(leftover[0], '.');
  EXPECT_NE(leftover.substr(leftover.size() - 4), ".tex");

  // Entries named as temporaries are that must stay.
  const std::string held = ".texsnip-Held01";
  Write(held, "a live run's");
  const int held_fd = open((dir_ / held).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held_fd, 0);
  ASSERT_EQ(flock(held_fd, LOCK_EX), 0);
  Write(".texsnip-Links1", "two names");
  ASSERT_EQ(link((dir_ / ".texsnip-Links1").c_str(), (dir_ / "second.txt").c_str()), 0);
  ASSERT_EQ(symlink("a.tex", (dir_ / ".texsnip-Link01").c_str()), 0);
  ASSERT_EQ(mkdir((dir_ / ".texsnip-Dir001").c_str(), 0700), 0);
  Write(".texsnip-longer1", "not a temporary's name");
  const bool as_root = WhyNoUnprivilegedRun().empty();
  if (as_root) {
    Write(".texsnip-Other1", "another user's");
    ASSERT_EQ(chown((dir_ / ".texsnip-Other1").c_str(), 65534, 65534), 0);
  }
  std::set<std::string> stay = Listing();
  stay.erase(leftover);

  for (const char* look : {"--dry-run", "--check"}) {
    SCOPED_TRACE(look);
    EXPECT_EQ(Run({look, "notes.txt"}).status, std::string(look) == "--check" ? 3 : 0);
    EXPECT_TRUE(Listing().count(leftover));
  }
  ExpectQuietSuccess(Run({"notes.txt"}));
  EXPECT_EQ(Read("a.tex"), kStripped);
  EXPECT_EQ(Listing(), stay);
  EXPECT_EQ(Read(held), "a live run's");
  close(held_fd);
}

// The shrinking case is the one that lost bytes: with the file already cut
// to its new size, writing back only as many old bytes as the new content
// held left a tail of NUL bytes.
TEST_F(RewriteTest, FailedRewriteInPlaceWritesBackEveryOldByte) {
  RequireStrace();
  if (IsSkipped()) return;
  struct Case {
    const char* label;
    std::string source;
    const char* fault;
  };
  std::string grows;
  while (grows.size() < 5000) grows += "a line that only gains a CR\n";
  const Case cases[] = {
      // The file's own flush comes after the two of its journal (its body,
      // then its seal); the mark's is a whole flush, an fsync.
      {"shrinks, flush fails", kSource, "fdatasync:error=EIO:when=3"},
      {"shrinks, truncate fails", kSource, "ftruncate:error=EIO:when=1"},
      {"grows, flush fails", grows, "fdatasync:error=EIO:when=3"},
      {"grows, truncate fails", grows, "ftruncate:error=EIO:when=1"},
  };
  ASSERT_EQ(link((dir_ / "a.tex").c_str(), (dir_ / "second-name").c_str()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Write("a.tex", c.source);
    const Facts before = Of("a.tex");
    ExpectFailure(RunTraced({c.fault}), "EWriteError", "Stream write error.");
    ExpectUntouched(before, Of("a.tex"));
    EXPECT_EQ(Read("second-name"), c.source);
    EXPECT_EQ(Listing(), (std::set<std::string>{"notes.txt", "a.tex", "second-name"}));
  }
}

// A kill in the middle of a rewrite in place leaves the file half old, half
// new; the journal it leaves lets the next run put the old bytes back
// before it reads anything, or keep the new ones if they were complete.
TEST_F(RewriteTest, KillDuringARewriteInPlaceIsMendedByTheNextRun) {
  RequireStrace();
  if (IsSkipped()) return;
  // Every line already ends in CR LF, so a run with markers that occur
  // nowhere shows what the next run found without changing it.
  const std::string old_bytes = kCrLfSource;
  Write("absent.txt", kAbsentMarkers);
  Write("a.tex", old_bytes);
  ASSERT_EQ(link((dir_ / "a.tex").c_str(), (dir_ / "second-name").c_str()), 0);
  struct Case {
    std::string kill_at;
    std::string windows_kill_at;  // the same moment among the calls Wine makes
    std::string expected;
  };
  const Case cases[] = {
      // Before the overwrite.
      {"pwrite64:signal=KILL:when=1", "pwrite64:signal=KILL:when=1", old_bytes},
      // New bytes over the old tail.
      {"ftruncate:signal=KILL:when=1", OnWindows() ? KillAfterTheOverwriteUnderWine() : "",
       old_bytes},
      // New bytes complete; the journal's two flushes come first (the
      // mark's is an fsync), and under Wine, where every flush is an fsync,
      // the directory's and the mark's after them.
      {"fdatasync:signal=KILL:when=3", "fsync:signal=KILL:when=5", kStripped},
  };
  for (const Case& c : cases) {
    const std::string& kill_at = OnWindows() ? c.windows_kill_at : c.kill_at;
    SCOPED_TRACE(kill_at);
    ASSERT_NE(kill_at, "");
    Write("a.tex", old_bytes);
    const Facts before = Of("a.tex");
    EXPECT_NE(RunTraced({kill_at}).status, 0);
    // A kill that missed its moment would prove nothing about the mending.
    if (c.expected == old_bytes && kill_at.rfind("pwrite64", 0) != 0) {
      EXPECT_NE(Read("a.tex"), old_bytes);
      EXPECT_NE(Read("a.tex"), kStripped);
    }
    std::set<std::string> left = Listing();
    for (const char* name : {"notes.txt", "absent.txt", "a.tex", "second-name"}) left.erase(name);
    // Wine keeps the mark's stream as a file beside its own.
    if (OnWindows()) left.erase("a.tex:texsnip.journal");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.begin()->rfind(".texsnip-journal-", 0), 0u) << *left.begin();

    ExpectQuietSuccess(Run({"absent.txt"}));
    EXPECT_EQ(Read("a.tex"), c.expected);
    EXPECT_EQ(Read("second-name"), c.expected);
    EXPECT_EQ(Of("a.tex").inode, before.inode);
    EXPECT_EQ(Listing(),
              (std::set<std::string>{"notes.txt", "absent.txt", "a.tex", "second-name"}));
    ExpectQuietSuccess(Run({"notes.txt"}));
    EXPECT_EQ(Read("second-name"), kStripped);
  }
}

// A file rewritten in place streams through its journal, and so does the
// next run's repair after a kill half way through the overwrite: both fit
// in an address space far smaller than the file, where holding its old and
// new bytes took twice its size.
TEST_F(RewriteTest, RewriteInPlaceAndItsRepairTakeMemoryThatDoesNotGrowWithTheFile) {
  RequireStrace();
  if (IsSkipped()) return;
  if (Sanitized()) GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
  // Every line already ends in CR LF, so the run with markers that occur
  // nowhere changes nothing but what the kill left.
  std::string old_bytes;
  old_bytes.reserve(std::size_t{97} << 20);
  for (int i = 0; old_bytes.size() < (std::size_t{96} << 20); ++i) {
    old_bytes += "a line of the source, number " + std::to_string(i) + "\r\n";
    if (i % 1000 == 0) old_bytes += "%<*private>\r\nsecret\r\n%</private>\r\n";
  }
  Write("a.tex", old_bytes);
  Write("absent.txt", kAbsentMarkers);
  ASSERT_EQ(link((dir_ / "a.tex").c_str(), (dir_ / "second-name").c_str()), 0);
  RunOptions options = Options({"notes.txt"});
  options.address_space_limit = 64L << 20;
  // The first positioned write seals the journal; the ones after it are
  // the overwrite's steps of 1 MiB, so this kill comes half way through.
  options.wrap = StraceWrap({"pwrite64:signal=KILL:when=40"});
  const RunResult killed = RunBinary(options);
  EXPECT_TRUE(killed.signal == SIGKILL || killed.status == 128 + SIGKILL) << killed.status;
  const std::string torn = Read("a.tex");
  EXPECT_NE(torn.size(), 0u);
  EXPECT_FALSE(torn == old_bytes) << "the kill came before the overwrite";
  options.args = {"absent.txt"};
  options.wrap.clear();
  ExpectQuietSuccess(RunBinary(options));
  const std::string repaired = Read("a.tex");
  EXPECT_EQ(repaired.size(), old_bytes.size());
  EXPECT_TRUE(repaired == old_bytes) << "the repair left other bytes";
  options.args = {"notes.txt"};
  ExpectQuietSuccess(RunBinary(options));
  const std::string stripped = Read("second-name");
  EXPECT_LT(stripped.size(), old_bytes.size());
  EXPECT_EQ(stripped.find("secret"), std::string::npos);
  EXPECT_EQ(Listing(), (std::set<std::string>{"notes.txt", "absent.txt", "a.tex", "second-name"}));
}

// Running out of descriptors is no reason to rewrite in place: the staged
// files give theirs back when the batch is committed. With none staged to
// give back, the file fails and keeps its bytes.
TEST_F(RewriteTest, RunningOutOfDescriptorsCommitsTheBatch) {
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) {
    names.push_back("f" + std::to_string(i) + ".tex");
    Write(names.back(), kSource);
  }
  std::vector<Facts> before;
  for (const std::string& name : names) before.push_back(Of(name));
  // Standard streams, the directory's lock, the source being read and its
  // own descriptor, and one for a temporary: 7. At 9, two files fit in a
  // batch.
  RunOptions options = Options({"notes.txt"});
  options.open_files_limit = 9;
  ExpectQuietSuccess(RunBinary(options));
  for (std::size_t i = 0; i < names.size(); ++i) {
    const Facts after = Of(names[i]);
    EXPECT_EQ(after.bytes, kStripped) << names[i];
    EXPECT_NE(after.inode, before[i].inode) << names[i] << " was rewritten in place";
  }
  EXPECT_EQ(Listing().size(), names.size() + 2);

  // With 6, nothing staged can free a descriptor and the file fails. The
  // sanitizers' run-time needs descriptors of its own to check memory, and
  // reports a false fault without them.
  if (Sanitized()) GTEST_SKIP() << "the limit of 6 leaves the sanitizers' run-time no descriptor";
  for (const std::string& name : names) Write(name, kSource);
  before.clear();
  for (const std::string& name : names) before.push_back(Of(name));
  options.open_files_limit = 6;
  ExpectFailure(RunBinary(options), "EWriteError", "Stream write error.");
  for (std::size_t i = 0; i < names.size(); ++i) ExpectUntouched(before[i], Of(names[i]));
  EXPECT_EQ(Listing().size(), names.size() + 2);
}

// A temporary that cannot be made sends the file down the rewrite in place
// only where a rename would change what the user sees; any other failure
// fails the file, which keeps its bytes.
TEST_F(RewriteTest, OnlyTheGivenReasonsRewriteInPlace) {
  RequireStrace();
  if (IsSkipped()) return;
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file another owner";
  ASSERT_EQ(chown((dir_ / "a.tex").c_str(), 1234, 5678), 0);
  RunResult traced;
  const std::vector<TracedCall> calls =
      TraceCommandCalls(Options({"notes.txt"}), {}, dir_.path() + "-trace", &traced);
  unlink((dir_.path() + "-trace").c_str());
  ExpectQuietSuccess(traced);
  std::string create;  // the call that makes the temporary
  for (const TracedCall& call : calls) {
    if (call.name == "openat" && call.line.find("O_EXCL") != std::string::npos) {
      create = "openat:when=" + std::to_string(call.occurrence) + ":";
    }
  }
  ASSERT_NE(create, "");
  struct Case {
    std::string fault;
    bool in_place;  // otherwise the file fails
  };
  const Case cases[] = {
      {create + "error=EACCES", true},  // a directory that may not be written
      {create + "error=EROFS", true},
      {"fchown:error=EPERM", true},      // an owner that may not be given
      {create + "error=ENOSPC", false},  // a full disk
      {create + "error=EDQUOT", false},
      {create + "error=EIO", false},
      {create + "error=EMFILE", false},  // nothing staged to give a descriptor back
      {"fchown:error=EIO", false},
      {"fchmod:error=EIO", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Write("a.tex", kSource);
    const Facts before = Of("a.tex");
    const RunResult result = RunTraced({c.fault});
    if (c.in_place) {
      ExpectQuietSuccess(result);
      const Facts after = Of("a.tex");
      EXPECT_EQ(after.bytes, kStripped);
      EXPECT_EQ(after.inode, before.inode);
      EXPECT_EQ(after.uid, 1234u);
    } else {
      ExpectFailure(result, "EWriteError", "Stream write error.");
      ExpectUntouched(before, Of("a.tex"));
    }
    EXPECT_EQ(Listing(), (std::set<std::string>{"notes.txt", "a.tex"}));
  }
}

// An extended attribute that a rename would drop: retried when the call
// is interrupted, kept by a rewrite in place when it may not be set, and a
// failure of the file when the system cannot copy it.
TEST_F(RewriteTest, ExtendedAttributesAreNeverDroppedInSilence) {
  RequireStrace();
  if (IsSkipped()) return;
  if (setxattr((dir_ / "a.tex").c_str(), "user.note", "kept", 4, 0) != 0) {
    GTEST_SKIP() << "this file system takes no user attributes";
  }
  enum class Outcome { kRenamed, kInPlace, kFails };
  struct Case {
    const char* fault;
    Outcome outcome;
  };
  const Case cases[] = {
      {"flistxattr:error=EINTR:when=1", Outcome::kRenamed},
      // The first look at an attribute is for the mark of a pending
      // rewrite, before the file is read.
      {"fgetxattr:error=EINTR:when=3", Outcome::kRenamed},
      {"fsetxattr:error=EINTR:when=1", Outcome::kRenamed},
      {"fsetxattr:error=EPERM:when=1", Outcome::kInPlace},
      {"fsetxattr:error=EOPNOTSUPP:when=1", Outcome::kInPlace},
      {"flistxattr:error=EIO:when=2", Outcome::kFails},
      {"fgetxattr:error=EIO:when=2", Outcome::kFails},
      {"fsetxattr:error=ENOSPC:when=1", Outcome::kFails},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Write("a.tex", kSource);
    const Facts before = Of("a.tex");
    const RunResult result = RunTraced({c.fault});
    if (c.outcome == Outcome::kFails) {
      ExpectFailure(result, "EWriteError", "Stream write error.");
      ExpectUntouched(before, Of("a.tex"));
    } else {
      ExpectQuietSuccess(result);
      const Facts after = Of("a.tex");
      EXPECT_EQ(after.bytes, kStripped);
      EXPECT_EQ(after.inode == before.inode, c.outcome == Outcome::kInPlace);
    }
    char value[16] = {};
    EXPECT_EQ(getxattr((dir_ / "a.tex").c_str(), "user.note", value, sizeof value), 4);
    EXPECT_STREQ(value, "kept");
    EXPECT_EQ(Listing(), (std::set<std::string>{"notes.txt", "a.tex"}));
  }
}

// Every look at the open file with two names that fails in turn: none may
// be taken for "one name", or the rename would split the link.
TEST_F(RewriteTest, NoFailedLookSplitsAHardLink) {
  RequireStrace();
  if (IsSkipped()) return;
  ASSERT_EQ(link((dir_ / "a.tex").c_str(), (dir_ / "second-name").c_str()), 0);
  const Facts before = Of("a.tex");
  RunResult traced;
  const std::vector<TracedCall> calls =
      TraceCommandCalls(Options({"notes.txt"}), {}, dir_.path() + "-trace", &traced);
  unlink((dir_.path() + "-trace").c_str());
  ExpectQuietSuccess(traced);
  int looks = 0;
  for (const TracedCall& call : calls) {
    if (call.name != "newfstatat" ||
        call.line.find(", \"\", {st_mode=S_IFREG") == std::string::npos) {
      continue;
    }
    ++looks;
    SCOPED_TRACE(call.line);
    Write("a.tex", kSource);
    RunOptions options = Options({"notes.txt"});
    options.wrap = StraceWrap({"newfstatat:error=EIO:when=" + std::to_string(call.occurrence)});
    const RunResult result = RunBinary(options);
    EXPECT_EQ(result.err, "");
    const Facts after = Of("a.tex");
    EXPECT_EQ(after.inode, before.inode);
    EXPECT_EQ(after.links, 2u);
    EXPECT_EQ(Read("second-name"), after.bytes);
    if (result.status == 0) {
      EXPECT_EQ(after.bytes, kStripped);
    }
  }
  EXPECT_GE(looks, 2);  // the count of names, and the size read before the rewrite
}

// A termination that lands while a temporary or a journal is being
// created removes it, and so does a removal that is interrupted or fails
// once; one that keeps failing fails the file.
TEST_F(RewriteTest, NoTemporaryOutlivesATerminationOrAFailedRemoval) {
  RequireStrace();
  if (IsSkipped()) return;
  Write("b.tex", kSource);
  ASSERT_EQ(link((dir_ / "b.tex").c_str(), (dir_ / "second-name").c_str()), 0);
  const std::set<std::string> names = {"notes.txt", "a.tex", "b.tex", "second-name"};
  RunResult traced;
  const std::vector<TracedCall> calls =
      TraceCommandCalls(Options({"notes.txt"}), {}, dir_.path() + "-trace", &traced);
  unlink((dir_.path() + "-trace").c_str());
  ExpectQuietSuccess(traced);
  int creations = 0;
  for (const TracedCall& call : calls) {
    if (call.name != "openat" || call.line.find("O_EXCL") == std::string::npos) continue;
    ++creations;
    SCOPED_TRACE(call.line);
    Write("a.tex", kSource);
    Write("b.tex", kSource);
    const RunResult result =
        RunTraced({"openat:signal=TERM:when=" + std::to_string(call.occurrence)});
    EXPECT_TRUE(result.signal == SIGTERM || result.status == 128 + SIGTERM) << result.status;
    EXPECT_EQ(Listing(), names);
  }
  EXPECT_EQ(creations, 2);  // a.tex's temporary, b.tex's journal

  // The temporary of a refused rename is removed before the rewrite in
  // place.
  struct Case {
    const char* fault;
    bool succeeds;
  };
  for (const Case& c :
       {Case{"unlink:error=EINTR:when=1", true}, Case{"unlink:error=EIO:when=1", true},
        Case{"unlink:error=EIO:when=1+", false}}) {
    SCOPED_TRACE(c.fault);
    ASSERT_EQ(unlink((dir_ / "b.tex").c_str()), 0);
    Write("a.tex", kSource);
    const Facts before = Of("a.tex");
    const RunResult result = RunTraced({"rename:error=EXDEV", c.fault});
    if (c.succeeds) {
      ExpectQuietSuccess(result);
      EXPECT_EQ(Read("a.tex"), kStripped);
      EXPECT_EQ(Listing(), (std::set<std::string>{"notes.txt", "a.tex", "second-name"}));
    } else {
      ExpectFailure(result, "EWriteError", "Stream write error.");
      ExpectUntouched(before, Of("a.tex"));
    }
    ASSERT_EQ(link((dir_ / "second-name").c_str(), (dir_ / "b.tex").c_str()), 0);
    for (const std::string& name : Listing()) {
      if (name.rfind(".texsnip-", 0) == 0) unlink((dir_ / name).c_str());
    }
  }
}

// The sweep must end as if each file were rewritten before the next is
// read. This source changes again on a second pass (its lone CR goes, and
// the Ctrl-Z then opens a line), so a link that read the old bytes of a
// file already staged would write back the first pass's result over it.
TEST_F(RewriteTest, ALinkToAnotherSourceReadsItsNewBytes) {
  const std::string source = "x\n\r\x1Ay\n";
  const std::string once = "x\r\n\x1Ay\r\n";
  const std::string twice = "x\r\n";
  ASSERT_EQ(Run({"notes.txt"}).status, 0);  // a.tex out of the way
  struct Case {
    const char* label;
    const char* name;  // the second name of t.tex
    bool symbolic;
  };
  const Case cases[] = {
      {"link sorted after its target", "u.tex", true},
      {"link sorted before its target", "s.tex", true},
      {"hard link", "u.tex", false},
  };
  for (const Case& c : cases) {
    // Wine shows a symbolic link as the file it leads to, so a rename
    // replaces the link.
    if (OnWindows() && c.symbolic) continue;
    SCOPED_TRACE(c.label);
    Write("t.tex", source);
    ASSERT_EQ(c.symbolic ? symlink("t.tex", (dir_ / c.name).c_str())
                         : link((dir_ / "t.tex").c_str(), (dir_ / c.name).c_str()),
              0);
    ExpectQuietSuccess(Run({"notes.txt"}));
    EXPECT_EQ(Read("t.tex"), twice) << "a single pass gives " << once.size() << " bytes";
    ASSERT_EQ(unlink((dir_ / c.name).c_str()), 0);
  }
}

}  // namespace
}  // namespace testing_support
