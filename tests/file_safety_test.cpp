// A rewritten file keeps everything that a user or a program sees of it
// besides its bytes: group, ACLs, set-id bits and inode flags come out as
// they went in, a rename never gives it anything its directory would give
// a new file, and where a rename cannot copy it exactly the file is
// rewritten through itself instead. Files that do not change, or are no
// files, are never opened for writing, and nothing is left in a directory
// whose entries cannot be removed again. A rewrite in place and the repair
// after a crash send each step to the disk before the one that relies on
// it, and no run removes an entry that is no longer the one it made.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include "tests/command_fixture.h"
#include "tests/syscall_trace.h"

namespace testing_support {
namespace {

constexpr uid_t kNobody = 65534;
// A group that user 65534 is not in once the run drops to it.
constexpr gid_t kOtherGroup = 1234;

// The inode flags of a file or directory (what lsattr shows), or -1 where
// its file system keeps none.
long InodeFlags(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  int flags = 0;
  const int got = ioctl(fd, FS_IOC_GETFLAGS, &flags);
  close(fd);
  return got == 0 ? static_cast<long>(static_cast<unsigned>(flags)) : -1;
}

// Sets the flags in `mask` to those of `value` and leaves the others;
// false where the file system refuses or ignores them.
bool SetInodeFlags(const std::string& path, unsigned mask, unsigned value) {
  const long old = InodeFlags(path);
  if (old < 0) return false;
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = static_cast<int>((static_cast<unsigned>(old) & ~mask) | (value & mask));
  const bool set = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return set && (static_cast<unsigned>(InodeFlags(path)) & mask) == (value & mask);
}

// The file's own access ACL as the system stores it, empty when it has
// none (its mode bits are then all there is).
std::string AccessAcl(const std::string& path) {
  char value[1024];
  const ssize_t size = getxattr(path.c_str(), "system.posix_acl_access", value, sizeof value);
  if (size < 0) {
    EXPECT_EQ(errno, ENODATA) << path << ": " << std::strerror(errno);
    return "";
  }
  return std::string(value, static_cast<std::size_t>(size));
}

// True once `pid` has ended; it is left for RunBinary to reap.
bool Ended(int pid) {
  siginfo_t info;
  info.si_pid = 0;
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
         info.si_pid != 0;
}

class FileSafetyTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    if (IsSkipped()) return;
    Write("notes.txt", kMarkers);
    Write("a.tex", kSource);
  }
  // An append-only or immutable scratch directory could not be removed.
  void TearDown() override { SetInodeFlags(dir_.path(), FS_APPEND_FL | FS_IMMUTABLE_FL, 0); }

  Facts Of(const std::string& name) { return FactsOf(dir_ / name); }
  std::set<std::string> Listing() { return Names(dir_.path()); }
  void RequireRoot(const char* why) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root " << why;
  }
  void RequireStrace() {
    if (!StraceWorks()) {
      GTEST_SKIP() << "needs strace, which is missing or cannot trace here "
                      "(bash tests/run.sh installs it)";
    }
  }
  std::vector<TracedCall> Trace(RunResult* result) {
    const std::string trace = dir_.path() + "-trace";
    const std::vector<TracedCall> calls =
        TraceCommandCalls(Options({"notes.txt"}), {}, trace, result);
    unlink(trace.c_str());
    return calls;
  }
};

// A new file takes the group of a set-group-ID directory, or the process's
// own; neither may decide the group of a file that is replaced.
TEST_F(FileSafetyTest, FileKeepsItsGroupWhereANewFileWouldTakeAnother) {
  RequireRoot("to give files and directories other groups");
  if (IsSkipped()) return;
  struct Case {
    const char* label;
    bool set_group_directory;  // of group 2345
    gid_t file_group;
  };
  const Case cases[] = {
      // The new file's ids differ from the old one's, although the
      // process's own are the file's.
      {"set-group-ID directory, file of the process's own group", true, 0},
      {"set-group-ID directory, file of a third group", true, kOtherGroup},
      {"plain directory, the process's own user and another group", false, kOtherGroup},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(chown(dir_.path().c_str(), 0, c.set_group_directory ? 2345 : 0), 0);
    ASSERT_EQ(chmod(dir_.path().c_str(), c.set_group_directory ? 02775 : 0755), 0);
    Write("a.tex", kSource);
    ASSERT_EQ(chown((dir_ / "a.tex").c_str(), 0, c.file_group), 0);
    ASSERT_EQ(chmod((dir_ / "a.tex").c_str(), 0640), 0);
    const Facts before = Of("a.tex");
    ExpectQuietSuccess(Run({"notes.txt"}));
    const Facts after = Of("a.tex");
    EXPECT_EQ(after.bytes, kStripped);
    EXPECT_EQ(after.uid, 0u);
    EXPECT_EQ(after.gid, c.file_group);
    EXPECT_EQ(after.mode, 0640u);
    // Root may give any group, so nothing kept the rename from copying it.
    EXPECT_NE(after.inode, before.inode);
    EXPECT_EQ(Listing(), (std::set<std::string>{"notes.txt", "a.tex"}));
  }
}

// A default ACL of the directory gives every new file an ACL of its own,
// which would open a.tex to the user it names; b.tex's own ACL must come
// through the rename as it was.
TEST_F(FileSafetyTest, AclsAreKeptExactlyAndNoneIsInherited) {
  if (!OnPath("setfacl")) {
    GTEST_SKIP() << "needs setfacl, from the acl package (bash tests/run.sh installs it)";
  }
  Write("b.tex", kSource);
  if (RunTool("setfacl", {"-m", "u:1234:r", dir_ / "b.tex"}).status != 0) {
    GTEST_SKIP() << "this file system takes no ACLs";
  }
  ASSERT_EQ(RunTool("setfacl", {"-d", "-m", "u:65534:rwx", dir_.path()}).status, 0);
  ASSERT_EQ(AccessAcl(dir_ / "a.tex"), "");  // written before the default ACL
  const std::string b_acl = AccessAcl(dir_ / "b.tex");
  ASSERT_NE(b_acl, "");
  const Facts a_before = Of("a.tex");
  const Facts b_before = Of("b.tex");
  ExpectQuietSuccess(Run({"notes.txt"}));
  const Facts a_after = Of("a.tex");
  const Facts b_after = Of("b.tex");
  EXPECT_EQ(a_after.bytes, kStripped);
  EXPECT_EQ(b_after.bytes, kStripped);
  EXPECT_EQ(AccessAcl(dir_ / "a.tex"), "");
  EXPECT_EQ(AccessAcl(dir_ / "b.tex"), b_acl);
  EXPECT_EQ(a_after.mode, a_before.mode);
  EXPECT_EQ(b_after.mode, b_before.mode);
  // Both by a rename: its owner may set and remove any ACL of a file.
  EXPECT_NE(a_after.inode, a_before.inode);
  EXPECT_NE(b_after.inode, b_before.inode);
  EXPECT_EQ(Listing(), (std::set<std::string>{"notes.txt", "a.tex", "b.tex"}));
}

TEST_F(FileSafetyTest, SetIdAndStickyBitsAreKept) {
  RequireRoot("to set set-id bits on files of any owner");
  if (IsSkipped()) return;
  struct Case {
    mode_t mode;
    uid_t uid;
    gid_t gid;
  };
  const Case cases[] = {
      {04755, 0, 0},
      {02755, 0, 0},
      {01755, 0, 0},
      // Giving the new file its owner clears its set-id bits, so the mode
      // must come after the owner.
      {06755, 1234, 5678},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.mode << " " << std::dec << c.uid);
    Write("a.tex", kSource);
    ASSERT_EQ(chown((dir_ / "a.tex").c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(chmod((dir_ / "a.tex").c_str(), c.mode), 0);
    ExpectQuietSuccess(Run({"notes.txt"}));
    const Facts after = Of("a.tex");
    EXPECT_EQ(after.bytes, kStripped);
    EXPECT_EQ(after.mode, c.mode);
    EXPECT_EQ(after.uid, c.uid);
    EXPECT_EQ(after.gid, c.gid);
    EXPECT_EQ(Listing(), (std::set<std::string>{"notes.txt", "a.tex"}));
  }
}

// The mode that a write by user 65534 leaves of its file of mode 02644 and
// of a group it is not in. Older kernels keep the bit of a file that group
// may not run; newer ones drop it at any write by a user outside the
// group, which no rewrite by that user can then avoid.
mode_t ModeAfterAWriteByNobody(const std::string& dir) {
  const std::string probe = dir + "/probe";
  WriteFile(probe, "x");
  EXPECT_EQ(chown(probe.c_str(), kNobody, kOtherGroup), 0);
  EXPECT_EQ(chmod(probe.c_str(), 02644), 0);
  RunOptions options;
  options.cwd = dir;
  options.program = "/bin/sh";
  options.args = {"-c", "printf y >> probe"};
  options.unprivileged = true;
  EXPECT_EQ(RunBinary(options).status, 0);
  const Facts facts = FactsOf(probe);
  EXPECT_EQ(facts.bytes, "xy");
  unlink(probe.c_str());
  return facts.mode;
}

// A user may own a set-group-ID file of a group it is not in, but may not
// make one: the system drops the bit from a new file in silence (where a
// set-group-ID directory gave it that group), or refuses the group. A
// rename would lose the bit, so the file is rewritten through itself and
// keeps as much of its mode as any write by its owner does.
TEST_F(FileSafetyTest, SetGroupIdFileThatANewFileCannotMatchIsRewrittenInPlace) {
  const std::string why = WhyNoUnprivilegedRun();
  if (!why.empty()) GTEST_SKIP() << why;
  GiveToNobody(dir_.path());
  const mode_t written_mode = ModeAfterAWriteByNobody(dir_.path());
  struct Case {
    const char* label;
    bool set_group_directory;  // of the file's group
  };
  const Case cases[] = {
      {"group given by a set-group-ID directory", true},
      {"group the user may not give", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(chown(dir_.path().c_str(), kNobody, c.set_group_directory ? kOtherGroup : kNobody),
              0);
    ASSERT_EQ(chmod(dir_.path().c_str(), c.set_group_directory ? 02775 : 0755), 0);
    Write("a.tex", kSource);
    ASSERT_EQ(chown((dir_ / "a.tex").c_str(), kNobody, kOtherGroup), 0);
    ASSERT_EQ(chmod((dir_ / "a.tex").c_str(), 02644), 0);
    const Facts before = Of("a.tex");
    RunOptions options = Options({"notes.txt"});
    options.unprivileged = true;
    ExpectQuietSuccess(RunBinary(options));
    const Facts after = Of("a.tex");
    EXPECT_EQ(after.bytes, kStripped);
    EXPECT_EQ(after.inode, before.inode);
    EXPECT_EQ(after.mode, written_mode);
    EXPECT_EQ(after.uid, kNobody);
    EXPECT_EQ(after.gid, kOtherGroup);
    EXPECT_EQ(Listing(), (std::set<std::string>{"notes.txt", "a.tex"}));
  }
}

// The flags that chattr gives a file (here d, no dump, and A, no access
// time) are the file's, not the directory's: a new file takes some of its
// directory's.
TEST_F(FileSafetyTest, InodeFlagsAreKeptAndNoneIsInherited) {
  constexpr unsigned kFlags = FS_NODUMP_FL | FS_NOATIME_FL;
  if (!SetInodeFlags(dir_ / "a.tex", kFlags, kFlags) ||
      !SetInodeFlags(dir_.path(), kFlags, kFlags) || !SetInodeFlags(dir_.path(), kFlags, 0)) {
    GTEST_SKIP() << "this file system keeps no flags d and A";
  }
  struct Case {
    const char* label;
    unsigned file;
    unsigned directory;
  };
  const Case cases[] = {
      {"flags of the file", kFlags, 0},
      {"flags that the directory gives a new file", 0, kFlags},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Write("a.tex", kSource);
    ASSERT_TRUE(SetInodeFlags(dir_ / "a.tex", kFlags, c.file));
    ASSERT_TRUE(SetInodeFlags(dir_.path(), kFlags, c.directory));
    ExpectQuietSuccess(Run({"notes.txt"}));
    EXPECT_EQ(Read("a.tex"), kStripped);
    EXPECT_EQ(static_cast<unsigned>(InodeFlags(dir_ / "a.tex")) & kFlags, c.file);
    EXPECT_EQ(Listing(), (std::set<std::string>{"notes.txt", "a.tex"}));
  }
}

// Entries of an append-only directory can be made but not removed, and an
// immutable one takes neither: a temporary or a journal made there would
// stay behind after every run. Its files can still be written, so they are
// rewritten through themselves.
TEST_F(FileSafetyTest, DirectoryWhoseEntriesCannotBeRemovedGetsNoNewOne) {
  RequireRoot("to make a directory append-only or immutable");
  if (IsSkipped()) return;
  struct Case {
    const char* label;
    unsigned flag;
  };
  const Case cases[] = {{"append-only", FS_APPEND_FL}, {"immutable", FS_IMMUTABLE_FL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(SetInodeFlags(dir_.path(), FS_APPEND_FL | FS_IMMUTABLE_FL, 0));
    Write("a.tex", kSource);
    Write("b.tex", kSource);
    const Facts a_before = Of("a.tex");
    const Facts b_before = Of("b.tex");
    if (!SetInodeFlags(dir_.path(), c.flag, c.flag)) {
      GTEST_SKIP() << "this file system has no " << c.label << " flag";
    }
    ExpectQuietSuccess(Run({"notes.txt"}));
    const Facts a_after = Of("a.tex");
    const Facts b_after = Of("b.tex");
    EXPECT_EQ(a_after.bytes, kStripped);
    EXPECT_EQ(b_after.bytes, kStripped);
    EXPECT_EQ(a_after.inode, a_before.inode);
    EXPECT_EQ(b_after.inode, b_before.inode);
    EXPECT_EQ(Listing(), (std::set<std::string>{"notes.txt", "a.tex", "b.tex"}));
  }
}

// A file opened for writing shows a watcher (make, an editor, a backup) a
// write when it is closed, even if nothing was written.
TEST_F(FileSafetyTest, UnchangedFileIsNeverOpenedForWriting) {
  Write("b.tex", kStripped);  // what an earlier run left
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, dir_.path().c_str(),
                              IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_MOVED_TO),
            0);
  ExpectQuietSuccess(Run({"notes.txt"}));
  EXPECT_EQ(Read("a.tex"), kStripped);
  EXPECT_EQ(Read("b.tex"), kStripped);
  // The run has ended, so every event it caused is queued.
  std::vector<std::pair<std::string, uint32_t>> events;  // name, mask
  alignas(struct inotify_event) char buffer[4096];
  for (ssize_t got; (got = read(watch, buffer, sizeof buffer)) > 0;) {
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
      events.emplace_back(event->len > 0 ? event->name : "", event->mask);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
    }
  }
  close(watch);
  bool a_replaced = false;
  for (const auto& [name, mask] : events) {
    EXPECT_NE(name, "b.tex") << "event " << std::hex << mask;
    a_replaced = a_replaced || (name == "a.tex" && (mask & IN_MOVED_TO) != 0);
  }
  // The watch sees what the run does to the file that changes.
  EXPECT_TRUE(a_replaced) << "no rename onto a.tex among " << events.size() << " events";
}

// The command's process that strace holds once its trace file shows it
// stopped, or 0 when strace (`tracer`) ended first.
int WaitUntilStopped(const std::string& trace, int tracer) {
  static const char kStopped[] = "--- stopped by SIGSTOP ---";
  for (;;) {
    // Read before the check for an end, so that a stop written just
    // before strace ended is still seen.
    std::ifstream in(trace);
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(kStopped) != std::string::npos) return std::atoi(line.c_str());
    }
    if (Ended(tracer)) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// True when `pid` sleeps in an open that may wait, which for the pipe at
// `pipe_path` is a wait for a writer that never comes; the pipe is then
// opened for writing and closed again, which lets the open return. False
// once `tracer` ends without that.
bool BlockedOpeningPipe(int pid, int tracer, const std::string& pipe_path) {
  const std::string proc = "/proc/" + std::to_string(pid);
  while (!Ended(tracer)) {
    std::ifstream stat_file(proc + "/stat");
    std::string stat_line;
    std::getline(stat_file, stat_line);
    const std::string::size_type paren = stat_line.rfind(')');
    std::ifstream syscall_file(proc + "/syscall");
    long number = -1;
    std::string dirfd, path, flags;
    syscall_file >> number >> dirfd >> path >> flags;
    const bool sleeping =
        paren != std::string::npos && stat_line.size() > paren + 2 && stat_line[paren + 2] == 'S';
    if (sleeping && number == SYS_openat &&
        (std::strtoul(flags.c_str(), nullptr, 16) & O_NONBLOCK) == 0) {
      // Succeeds only while some process has the pipe open to read: this
      // one, since it opens the pipe before any other open that may wait.
      const int writer = open(pipe_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) {
        close(writer);
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// The listing saw a file; before the run opens it, it is a pipe with no
// writer (an open that waits would never return) or a link to a device
// that never ends (a read would take all memory). strace stops the run
// right after its last listing, the test swaps the file meanwhile, and
// lets it go on.
TEST_F(FileSafetyTest, SourceSwappedForAPipeOrADeviceIsPassedOver) {
  RequireStrace();
  if (IsSkipped()) return;
  Write("b.tex", kSource);
  RunResult traced;
  const std::vector<TracedCall> calls = Trace(&traced);
  ExpectQuietSuccess(traced);
  // The run lists the directory for the sweep and again for the journals
  // it may have to finish; the hold comes at the end of the last listing
  // before the first source is opened.
  int last_listing = 0;
  for (const TracedCall& call : calls) {
    if (call.name == "openat" && call.line.find("\"a.tex\"") != std::string::npos) break;
    if (call.name == "getdents64") last_listing = call.occurrence;
  }
  ASSERT_GT(last_listing, 0);

  struct Case {
    const char* label;
    std::function<int(const char*)> swap;
    bool pipe;
  };
  const Case cases[] = {
      {"pipe", [](const char* path) { return mkfifo(path, 0644); }, true},
      {"link to /dev/zero", [](const char* path) { return symlink("/dev/zero", path); }, false},
  };
  const std::string trace = dir_.path() + "-trace";
  const std::string a_path = dir_ / "a.tex";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (!c.pipe && Sanitized()) {
      GTEST_SKIP() << "the sanitizers reserve more address space than the limit that would stop "
                      "an endless read";
    }
    Write("a.tex", kSource);
    Write("b.tex", kSource);
    RunOptions options = Options({"notes.txt"});
    options.wrap = StraceWrap({"getdents64:signal=STOP:when=" + std::to_string(last_listing)});
    options.wrap[4] = trace;  // kept: it shows when the run has stopped
    if (!Sanitized()) options.address_space_limit = 64L << 20;
    bool stopped = false;
    bool swapped = false;
    bool blocked = false;
    options.while_running = [&](int tracer) {
      const int pid = WaitUntilStopped(trace, tracer);
      if (pid <= 0) return;
      stopped = true;
      swapped = unlink(a_path.c_str()) == 0 && c.swap(a_path.c_str()) == 0;
      kill(pid, SIGCONT);
      if (c.pipe) blocked = BlockedOpeningPipe(pid, tracer, a_path);
    };
    const RunResult result = RunBinary(options);
    unlink(trace.c_str());
    ASSERT_TRUE(stopped) << "the run was never held after its listing";
    ASSERT_TRUE(swapped);
    EXPECT_FALSE(blocked) << "the run waited in the open of the pipe for a writer";
    ExpectQuietSuccess(result);
    EXPECT_EQ(Read("b.tex"), kStripped);
    DirState expected = {{"notes.txt", std::string("file:") + kMarkers},
                         {"a.tex", c.pipe ? "fifo" : "link:/dev/zero"},
                         {"b.tex", std::string("file:") + kStripped}};
    EXPECT_EQ(State(), expected);
    ASSERT_EQ(unlink(a_path.c_str()), 0);
  }
}

// A marker file that is a pipe, a device or a socket, or a link to one,
// fails the run before any source is read: a pipe with no writer is opened
// without waiting for one, and none of them is a list of markers. A run
// that waited in the open would be found asleep there; the test then
// opens the pipe for writing, so that the run goes on and the case fails.
TEST_F(FileSafetyTest, MarkerFileThatIsNoRegularFileFailsAtOnce) {
  if (IsSkipped()) return;
  const std::string fifo = dir_ / "m.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(symlink("m.fifo", (dir_ / "m.link").c_str()), 0);
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0) << std::strerror(errno);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  const std::string socket_path = dir_ / "m.sock";
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<const struct sockaddr*>(&address), sizeof address), 0)
      << std::strerror(errno);
  const DirState before = State();
  for (const std::string name : {"m.fifo", "m.link", "m.sock", "/dev/null"}) {
    for (const bool check : {false, true}) {
      SCOPED_TRACE(name + (check ? " --check" : ""));
      RunOptions options = Options(check ? std::vector<std::string>{"--check", name}
                                         : std::vector<std::string>{name});
      bool blocked = false;
      options.while_running = [&](int pid) { blocked = BlockedOpeningPipe(pid, pid, fifo); };
      const RunResult result = RunBinary(options);
      EXPECT_FALSE(blocked) << "the run waited in the open of the pipe for a writer";
      ExpectFailure(result, "EFOpenError", "Marker file " + name + " is no regular file.");
      EXPECT_EQ(State(), before);
    }
  }
  close(listener);
}

// What each call's first argument was opened as, for the calls whose first
// argument is a descriptor: a path, and whether it is a directory.
struct Opened {
  std::string path;
  bool directory = false;
};

// The descriptor that argument `index` of a call holds (0 for the first).
// Only for arguments that no quoted string comes before, which strace may
// show with commas of its own.
long DescriptorArgument(const std::string& line, int index) {
  std::string::size_type at = line.find('(');
  for (int i = 0; i < index && at != std::string::npos; ++i) at = line.find(',', at + 1);
  return at == std::string::npos ? -1 : std::strtol(line.c_str() + at + 1, nullptr, 10);
}

// Calls `visit(i, open)` for each call, `open` holding what each descriptor
// was opened as when the call was made.
template <typename Visit>
void WithOpenFiles(const std::vector<TracedCall>& calls, Visit visit) {
  std::map<long, Opened> open;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const TracedCall& call = calls[i];
    visit(i, std::as_const(open));
    const std::string::size_type equals = call.line.rfind(" = ");
    const long result =
        equals == std::string::npos ? -1 : std::strtol(call.line.c_str() + equals + 3, nullptr, 10);
    if (call.name == "close") open.erase(DescriptorArgument(call.line, 0));
    if (call.name == "openat" && result >= 0) {
      const std::string::size_type quote = call.line.find('"');
      Opened opened;
      opened.path = call.line.substr(quote + 1, call.line.find('"', quote + 1) - quote - 1);
      opened.directory = call.line.find("O_DIRECTORY") != std::string::npos;
      open[result] = opened;
    }
  }
}

Opened Find(const std::map<long, Opened>& open, long descriptor) {
  const auto found = open.find(descriptor);
  return found != open.end() ? found->second : Opened();
}

std::vector<Opened> FirstArguments(const std::vector<TracedCall>& calls) {
  std::vector<Opened> firsts;
  WithOpenFiles(calls, [&](std::size_t i, const std::map<long, Opened>& open) {
    firsts.push_back(Find(open, DescriptorArgument(calls[i].line, 0)));
  });
  return firsts;
}

// The path of the file whose bytes or size each call changes, empty for a
// call that changes none.
std::vector<std::string> WrittenPaths(const std::vector<TracedCall>& calls) {
  static const std::set<std::string> kThroughFirst = {
      "write", "pwrite64", "writev", "pwritev", "pwritev2", "ftruncate", "fallocate", "sendfile"};
  std::vector<std::string> written;
  WithOpenFiles(calls, [&](std::size_t i, const std::map<long, Opened>& open) {
    const std::string& name = calls[i].name;
    // copy_file_range writes to its third argument, after an offset that
    // strace shows as a number in brackets or as NULL.
    const int index = name == "copy_file_range" ? 2 : kThroughFirst.count(name) != 0 ? 0 : -1;
    written.push_back(index < 0 ? "" : Find(open, DescriptorArgument(calls[i].line, index)).path);
  });
  return written;
}

// A rename, and the journal that makes a rewrite in place safe, are entries
// of the directory: a power cut before the directory reaches the disk can
// lose them, and with the journal gone, a half-overwritten file could not be
// put back.
TEST_F(FileSafetyTest, DirectoryIsFlushedAfterTheRenamesAndBeforeAnOverwrite) {
  RequireStrace();
  if (IsSkipped()) return;
  {
    SCOPED_TRACE("renamed files");
    Write("b.tex", kSource);
    RunResult result;
    const std::vector<TracedCall> calls = Trace(&result);
    ExpectQuietSuccess(result);
    EXPECT_EQ(Read("b.tex"), kStripped);
    const std::vector<Opened> files = FirstArguments(calls);
    std::size_t last_rename = calls.size();
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].name.rfind("rename", 0) == 0) last_rename = i;
    }
    ASSERT_LT(last_rename, calls.size());
    bool flushed = false;
    for (std::size_t i = last_rename + 1; i < calls.size(); ++i) {
      flushed = flushed || (calls[i].name == "fsync" && files[i].directory);
    }
    EXPECT_TRUE(flushed) << "no fsync of the directory after " << calls[last_rename].line;
    ASSERT_EQ(unlink((dir_ / "b.tex").c_str()), 0);
  }
  {
    SCOPED_TRACE("file with two names, rewritten through itself");
    Write("a.tex", kSource);
    ASSERT_EQ(link((dir_ / "a.tex").c_str(), (dir_ / "second-name").c_str()), 0);
    RunResult result;
    const std::vector<TracedCall> calls = Trace(&result);
    ExpectQuietSuccess(result);
    EXPECT_EQ(Read("second-name"), kStripped);
    const std::vector<Opened> files = FirstArguments(calls);
    // The first write to the file itself, the journal's last flush before
    // it, and a flush of the directory between the two.
    std::size_t overwrite = 0;
    while (overwrite < calls.size() &&
           !(calls[overwrite].name == "pwrite64" && files[overwrite].path == "a.tex")) {
      ++overwrite;
    }
    std::size_t journal_flush = calls.size();
    std::size_t directory_flush = calls.size();
    for (std::size_t i = 0; i < overwrite; ++i) {
      if (calls[i].name != "fsync" && calls[i].name != "fdatasync") continue;
      if (files[i].path.find(".texsnip-journal-") != std::string::npos) {
        journal_flush = i;
        directory_flush = calls.size();
      } else if (files[i].directory && journal_flush < calls.size()) {
        directory_flush = i;
      }
    }
    ASSERT_LT(overwrite, calls.size()) << "no write to a.tex itself";
    ASSERT_LT(journal_flush, overwrite) << "no flush of the journal before the overwrite";
    EXPECT_LT(directory_flush, overwrite)
        << "no fsync of the directory between the journal's flush and the overwrite";
  }
}

bool IsJournal(const std::string& path) {
  return path.find(".texsnip-journal-") != std::string::npos;
}
bool IsFlush(const std::string& call) { return call == "fsync" || call == "fdatasync"; }
bool IsRemoval(const std::string& call) { return call == "unlink" || call == "unlinkat"; }

// The first quoted argument of a call: the name that an unlink removes.
std::string QuotedName(const std::string& line) {
  const std::string::size_type quote = line.find('"');
  if (quote == std::string::npos) return "";
  return line.substr(quote + 1, line.find('"', quote + 1) - quote - 1);
}

// The first call that removes a journal's name; `calls.size()` when none
// does.
std::size_t JournalRemoval(const std::vector<TracedCall>& calls) {
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (IsRemoval(calls[i].name) && IsJournal(QuotedName(calls[i].line))) return i;
  }
  return calls.size();
}

// That the journal whose name the call `removal` removes was emptied first,
// and the empty journal flushed: a full one that a power cut brought back
// would put its old bytes over an edit made since.
void ExpectEmptiedBeforeRemoval(const std::vector<TracedCall>& calls,
                                const std::vector<Opened>& files, std::size_t removal) {
  std::size_t emptied = removal;
  for (std::size_t i = 0; i < removal; ++i) {
    if (calls[i].name == "ftruncate" && IsJournal(files[i].path) &&
        calls[i].line.find(", 0)") != std::string::npos) {
      emptied = i;
    }
  }
  ASSERT_LT(emptied, removal) << "the journal was removed full";
  bool flushed = false;
  for (std::size_t i = emptied + 1; i < removal; ++i) {
    flushed = flushed || (IsFlush(calls[i].name) && IsJournal(files[i].path));
  }
  EXPECT_TRUE(flushed) << "the empty journal was not flushed before " << calls[removal].line;
}

// Both ways into a rewrite through the file itself: a second name, and a
// rename that the system refuses, where the new bytes come to the journal
// from the temporary.
struct InPlaceWay {
  const char* label;
  bool second_name;
  std::vector<std::string> injections;
};

const InPlaceWay kInPlaceWays[] = {
    {"file with two names", true, {}},
    {"refused rename", false, {"rename:error=EXDEV"}},
};

// The calls of a run that rewrites a.tex through itself, with the file
// each one's first argument was opened as, and the file it writes.
struct InPlaceRun {
  std::vector<TracedCall> calls;
  std::vector<Opened> files;
  std::vector<std::string> written;
  std::size_t overwrite = 0;  // the first call that writes a.tex
};

class FlushOrderTest : public FileSafetyTest {
 protected:
  InPlaceRun TraceInPlace(const InPlaceWay& way) {
    Write("a.tex", kSource);
    unlink((dir_ / "second-name").c_str());
    if (way.second_name) {
      EXPECT_EQ(link((dir_ / "a.tex").c_str(), (dir_ / "second-name").c_str()), 0);
    }
    const Facts before = Of("a.tex");
    InPlaceRun run;
    RunResult result;
    const std::string trace = dir_.path() + "-trace";
    run.calls = TraceCommandCalls(Options({"notes.txt"}), way.injections, trace, &result);
    unlink(trace.c_str());
    ExpectQuietSuccess(result);
    const Facts after = Of("a.tex");
    EXPECT_EQ(after.bytes, kStripped);
    EXPECT_EQ(after.inode, before.inode) << "a.tex was not rewritten through itself";
    run.files = FirstArguments(run.calls);
    run.written = WrittenPaths(run.calls);
    while (run.overwrite < run.calls.size() && run.written[run.overwrite] != "a.tex") {
      ++run.overwrite;
    }
    return run;
  }
};

// Everything the journal holds, up to the checksum that seals it, reaches
// the disk before the first byte of the file changes. A byte written to it
// after its last flush could be lost to a power cut while the overwrite was
// kept, and the next run would take the journal for one never sealed and
// leave the torn file as it found it.
TEST_F(FlushOrderTest, NothingIsWrittenToTheJournalBetweenItsFlushAndTheOverwrite) {
  RequireStrace();
  if (IsSkipped()) return;
  for (const InPlaceWay& way : kInPlaceWays) {
    SCOPED_TRACE(way.label);
    const InPlaceRun run = TraceInPlace(way);
    ASSERT_LT(run.overwrite, run.calls.size()) << "no write to a.tex itself";
    std::size_t flush = run.calls.size();
    for (std::size_t i = 0; i < run.overwrite; ++i) {
      if (IsFlush(run.calls[i].name) && IsJournal(run.files[i].path)) flush = i;
    }
    ASSERT_LT(flush, run.overwrite) << "no flush of the journal before the overwrite";
    bool filled = false;
    for (std::size_t i = 0; i < flush; ++i) filled = filled || IsJournal(run.written[i]);
    EXPECT_TRUE(filled) << "nothing was written to the journal before its flush";
    for (std::size_t i = flush + 1; i < run.overwrite; ++i) {
      EXPECT_FALSE(IsJournal(run.written[i]))
          << run.calls[i].line << " after " << run.calls[flush].line;
    }
  }
}

// Once the file is whole on the disk its journal is emptied, and the empty
// journal reaches the disk before its name goes. Should the removal be lost
// to a power cut, an empty journal is all the next run finds; a full one
// could put its old bytes back over an edit made since.
TEST_F(FlushOrderTest, JournalIsEmptiedOnTheDiskBeforeItIsRemoved) {
  RequireStrace();
  if (IsSkipped()) return;
  for (const InPlaceWay& way : kInPlaceWays) {
    SCOPED_TRACE(way.label);
    const InPlaceRun run = TraceInPlace(way);
    const std::size_t end = run.calls.size();
    ASSERT_LT(run.overwrite, end) << "no write to a.tex itself";
    std::size_t last_write = run.overwrite;
    std::size_t removal = end;
    for (std::size_t i = run.overwrite; i < end && removal == end; ++i) {
      if (run.written[i] == "a.tex") last_write = i;
      if (IsRemoval(run.calls[i].name) && IsJournal(QuotedName(run.calls[i].line))) removal = i;
    }
    ASSERT_LT(removal, end) << "the journal was never removed";
    // Each step after the one before it, and all before the removal.
    const auto next = [&](std::size_t from, const auto& is_step) {
      std::size_t i = from + 1;
      while (i < removal && !is_step(i)) ++i;
      return i;
    };
    const std::size_t file_flush = next(last_write, [&](std::size_t i) {
      return IsFlush(run.calls[i].name) && run.files[i].path == "a.tex";
    });
    ASSERT_LT(file_flush, removal) << "a.tex was not flushed after " << run.calls[last_write].line;
    const std::size_t emptied = next(file_flush, [&](std::size_t i) {
      return run.calls[i].name == "ftruncate" && IsJournal(run.files[i].path) &&
             run.calls[i].line.find(", 0)") != std::string::npos;
    });
    ASSERT_LT(emptied, removal) << "the journal was not emptied once a.tex was on the disk";
    const std::size_t journal_flush = next(emptied, [&](std::size_t i) {
      return IsFlush(run.calls[i].name) && IsJournal(run.files[i].path);
    });
    EXPECT_LT(journal_flush, removal)
        << "the empty journal was not flushed before " << run.calls[removal].line;
    for (std::size_t i = emptied + 1; i < removal; ++i) {
      EXPECT_FALSE(IsJournal(run.written[i])) << run.calls[i].line;
    }
  }
}

// A rewrite in place that fails after its journal is sealed removes the
// journal too, and empties it on the disk first, as a whole one is: once
// when the overwrite fails and the old bytes are put back, once when the
// new bytes cannot be read back from the journal before the overwrite.
TEST_F(FlushOrderTest, JournalOfAFailedRewriteIsEmptiedOnTheDiskBeforeItIsRemoved) {
  RequireStrace();
  if (IsSkipped()) return;
  const InPlaceRun plain = TraceInPlace(kInPlaceWays[0]);
  ASSERT_LT(plain.overwrite, plain.calls.size()) << "no write to a.tex itself";
  const auto at = [](const TracedCall& call) {
    return call.name + ":error=EIO:when=" + std::to_string(call.occurrence);
  };
  std::size_t seal = plain.calls.size();
  for (std::size_t i = 0; i < plain.overwrite; ++i) {
    if (IsFlush(plain.calls[i].name) && IsJournal(plain.files[i].path)) seal = i;
  }
  std::string read_ahead;
  for (std::size_t i = seal + 1; i < plain.overwrite && read_ahead.empty(); ++i) {
    if (plain.calls[i].name == "pread64" && IsJournal(plain.files[i].path)) {
      read_ahead = at(plain.calls[i]);
    }
  }
  ASSERT_NE(read_ahead, "") << "no read of the new bytes from the journal";
  for (const std::string& fault : {at(plain.calls[plain.overwrite]), read_ahead}) {
    SCOPED_TRACE(fault);
    Write("a.tex", kSource);
    RunResult result;
    const std::string trace = dir_.path() + "-trace";
    const std::vector<TracedCall> calls =
        TraceCommandCalls(Options({"notes.txt"}), {fault}, trace, &result);
    unlink(trace.c_str());
    ExpectFailure(result, "EWriteError", "Stream write error.");
    EXPECT_EQ(Read("a.tex"), kSource);
    const std::size_t removal = JournalRemoval(calls);
    ASSERT_LT(removal, calls.size()) << "the journal was never removed";
    ExpectEmptiedBeforeRemoval(calls, FirstArguments(calls), removal);
  }
}

// The run after a crash puts the file's old bytes back, and they reach the
// disk before the journal goes: with the journal removed and the bytes lost
// to a power cut, nothing would be left to mend the file with. The journal
// is then emptied on the disk before its name goes, and the directory is
// flushed after, as a rewrite's own removal does.
TEST_F(FlushOrderTest, RecoveryFlushesTheFileBeforeItRemovesTheJournal) {
  RequireStrace();
  if (IsSkipped()) return;
  // Already in CR LF, so that the run with markers that occur nowhere puts
  // the old bytes back and then leaves them as they are.
  const std::string old_bytes = kCrLfSource;
  Write("absent.txt", kAbsentMarkers);
  Write("a.tex", old_bytes);
  ASSERT_EQ(link((dir_ / "a.tex").c_str(), (dir_ / "second-name").c_str()), 0);
  RunOptions crash = Options({"notes.txt"});
  // The new bytes are over the old ones, and the file is not yet cut.
  crash.wrap = StraceWrap({"ftruncate:signal=KILL:when=1"});
  const RunResult killed = RunBinary(crash);
  ASSERT_TRUE(killed.signal == SIGKILL || killed.status == 128 + SIGKILL) << killed.status;
  ASSERT_NE(Read("a.tex"), old_bytes) << "the kill came before the overwrite";

  RunResult result;
  const std::string trace = dir_.path() + "-trace";
  const std::vector<TracedCall> calls =
      TraceCommandCalls(Options({"absent.txt"}), {}, trace, &result);
  unlink(trace.c_str());
  ExpectQuietSuccess(result);
  EXPECT_EQ(Read("a.tex"), old_bytes);
  EXPECT_EQ(Listing(), (std::set<std::string>{"notes.txt", "absent.txt", "a.tex", "second-name"}));
  const std::vector<Opened> files = FirstArguments(calls);
  const std::vector<std::string> written = WrittenPaths(calls);
  const std::size_t removal = JournalRemoval(calls);
  ASSERT_LT(removal, calls.size()) << "the journal was never removed";
  std::size_t last_write = calls.size();
  for (std::size_t i = 0; i < removal; ++i) {
    if (written[i] == "a.tex") last_write = i;
  }
  ASSERT_LT(last_write, removal) << "nothing was put back before the journal went";
  bool flushed = false;
  for (std::size_t i = last_write + 1; i < removal; ++i) {
    flushed = flushed || (IsFlush(calls[i].name) && files[i].path == "a.tex");
  }
  EXPECT_TRUE(flushed) << "a.tex was not flushed between " << calls[last_write].line << " and "
                       << calls[removal].line;
  ExpectEmptiedBeforeRemoval(calls, files, removal);
  bool directory_flushed = false;
  for (std::size_t i = removal + 1; i < calls.size(); ++i) {
    directory_flushed = directory_flushed || (calls[i].name == "fsync" && files[i].directory);
  }
  EXPECT_TRUE(directory_flushed) << "no fsync of the directory after " << calls[removal].line;
}

// A temporary or a journal goes by its name, which another program may
// have given to a file of its own since the run made it: the name is
// removed only while it still leads to what the run made. The run is held
// at the close right before each removal, and the name swapped meanwhile.
TEST_F(FileSafetyTest, FileSwappedInUnderATemporaryOrAJournalStays) {
  RequireStrace();
  if (IsSkipped()) return;
  const std::string old_bytes = kCrLfSource;
  Write("absent.txt", kAbsentMarkers);
  struct Case {
    const char* label;
    bool journal;  // otherwise the temporary of a rename
    std::vector<std::string> injections;
    bool crash_first;     // the removal is the run after a crash's
    const char* markers;  // the run's marker file
    std::string kept;     // what a.tex ends with
  };
  const Case cases[] = {
      {"journal of a rewrite in place", true, {}, false, "notes.txt", kStripped},
      {"temporary of a refused rename",
       false,
       {"rename:error=EXDEV"},
       false,
       "notes.txt",
       kStripped},
      {"journal that the run after a crash finishes", true, {}, true, "absent.txt", old_bytes},
  };
  const auto is_entry = [](const Case& c, const std::string& path) {
    const std::string name = path.substr(path.rfind('/') + 1);
    return c.journal ? IsJournal(name) : name.rfind(".texsnip-", 0) == 0 && !IsJournal(name);
  };
  const std::string trace = dir_.path() + "-trace";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The same directory for the traced run and for the held one, so that
    // the calls come in the same order.
    const auto prepare = [&] {
      Write("a.tex", old_bytes);
      unlink((dir_ / "second-name").c_str());
      if (c.injections.empty()) {
        ASSERT_EQ(link((dir_ / "a.tex").c_str(), (dir_ / "second-name").c_str()), 0);
      }
      if (c.crash_first) {
        RunOptions crash = Options({"notes.txt"});
        crash.wrap = StraceWrap({"ftruncate:signal=KILL:when=1"});
        const RunResult killed = RunBinary(crash);
        ASSERT_TRUE(killed.signal == SIGKILL || killed.status == 128 + SIGKILL);
      }
    };
    prepare();
    if (HasFatalFailure()) return;
    RunResult traced;
    const std::vector<TracedCall> calls =
        TraceCommandCalls(Options({c.markers}), c.injections, trace, &traced);
    unlink(trace.c_str());
    ExpectQuietSuccess(traced);
    const std::vector<Opened> files = FirstArguments(calls);
    std::size_t removal = calls.size();
    for (std::size_t i = 0; i < calls.size() && removal == calls.size(); ++i) {
      if (IsRemoval(calls[i].name) && is_entry(c, QuotedName(calls[i].line))) removal = i;
    }
    ASSERT_LT(removal, calls.size()) << "nothing was removed";
    const std::string removed = QuotedName(calls[removal].line);
    std::size_t close = removal;
    for (std::size_t i = 0; i < removal; ++i) {
      if (calls[i].name == "close" && files[i].path == removed) close = i;
    }
    ASSERT_LT(close, removal) << "no close of " << removed << " before its removal";

    prepare();
    if (HasFatalFailure()) return;
    HeldRun run(Options({c.markers}), "close:when=" + std::to_string(calls[close].occurrence),
                trace, -1, c.injections);
    ASSERT_TRUE(run.WaitUntilHeld()) << "the run never reached " << calls[close].line;
    std::vector<std::string> entries;
    for (const std::string& name : Listing()) {
      if (is_entry(c, name)) entries.push_back(name);
    }
    ASSERT_EQ(entries.size(), 1u) << "no single entry to swap while the run is held";
    const std::string entry = entries[0];
    const std::string theirs = "another program's file\n";
    Write("theirs", theirs);
    ASSERT_EQ(rename((dir_ / "theirs").c_str(), (dir_ / entry).c_str()), 0);
    const Facts swapped = Of(entry);
    ExpectQuietSuccess(run.Finish());
    EXPECT_EQ(Read("a.tex"), c.kept);
    std::set<std::string> names = {"notes.txt", "absent.txt", "a.tex", entry};
    if (c.injections.empty()) names.insert("second-name");
    const std::set<std::string> left = Listing();
    EXPECT_EQ(left, names) << "the file swapped in was removed";
    if (left.count(entry) == 0) continue;
    const Facts after = Of(entry);
    EXPECT_EQ(after.bytes, theirs);
    EXPECT_EQ(after.inode, swapped.inode);
    ASSERT_EQ(unlink((dir_ / entry).c_str()), 0);
  }
}

// The same holds for the signal handler, which removes the temporaries in
// flight before the process ends by the signal: held at the flush before
// the renames, the run is sent SIGTERM once another file has taken the
// temporary's name.
TEST_F(FileSafetyTest, FileSwappedInUnderATemporaryStaysThroughASignal) {
  RequireStrace();
  if (IsSkipped()) return;
  Write("a.tex", kSource);
  const std::string trace = dir_.path() + "-trace";
  HeldRun run(Options({"notes.txt"}), "syncfs:when=1", trace);
  ASSERT_TRUE(run.WaitUntilHeld()) << "the run never reached its flush";
  std::vector<std::string> temporaries;
  for (const std::string& name : Listing()) {
    if (name.rfind(".texsnip-", 0) == 0) temporaries.push_back(name);
  }
  ASSERT_EQ(temporaries.size(), 1u) << "no single temporary while the run is held";
  const std::string theirs = "another program's file\n";
  Write("theirs", theirs);
  ASSERT_EQ(rename((dir_ / "theirs").c_str(), (dir_ / temporaries[0]).c_str()), 0);
  run.Signal(SIGTERM);
  const RunResult result = run.Finish();
  unlink(trace.c_str());
  EXPECT_TRUE(result.signal == SIGTERM || result.status == 128 + SIGTERM) << result.status;
  EXPECT_EQ(Read("a.tex"), kSource);
  EXPECT_EQ(Listing(), (std::set<std::string>{"notes.txt", "a.tex", temporaries[0]}))
      << "the file swapped in was removed";
  EXPECT_EQ(Read(temporaries[0]), theirs);
}

// A file system may take a flag and keep it or not, as it likes; only a
// read-back shows which. A temporary that comes back without the file's
// flag would lose it with the rename, so the file is rewritten through
// itself and keeps it. No file system here drops a flag it took, so
// strace makes the read-back of the temporary's flags show none.
TEST_F(FileSafetyTest, FlagThatATemporaryDoesNotKeepSendsTheFileInPlace) {
  RequireStrace();
  if (IsSkipped()) return;
  constexpr unsigned kFlag = FS_NODUMP_FL;
  if (!SetInodeFlags(dir_ / "a.tex", kFlag, kFlag)) {
    GTEST_SKIP() << "this file system keeps no flag d";
  }
  // By a rename, the flag given to the temporary.
  Facts before = Of("a.tex");
  RunResult traced;
  const std::vector<TracedCall> calls = Trace(&traced);
  ExpectQuietSuccess(traced);
  EXPECT_EQ(Read("a.tex"), kStripped);
  EXPECT_NE(Of("a.tex").inode, before.inode);
  EXPECT_EQ(static_cast<unsigned>(InodeFlags(dir_ / "a.tex")) & kFlag, kFlag);
  // The read-back is the ioctl right after the one that sets the flags.
  // Should there be none, the injection below finds no call to change, and
  // the rename shows.
  int set = 0;
  std::string read_back = "none";
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].name != "ioctl" || calls[i].line.find("FS_IOC_SETFLAGS") == std::string::npos) {
      continue;
    }
    set = calls[i].occurrence;
    const std::string temporary = std::to_string(DescriptorArgument(calls[i].line, 0));
    if (i + 1 < calls.size()) read_back = calls[i + 1].line;
    EXPECT_NE(read_back.find("ioctl(" + temporary + ", FS_IOC_GETFLAGS,"), std::string::npos)
        << "the temporary's flags were not read back: the call after their setting was "
        << read_back;
    break;
  }
  ASSERT_GT(set, 0) << "the temporary was given no flags";

  Write("a.tex", kSource);
  ASSERT_TRUE(SetInodeFlags(dir_ / "a.tex", kFlag, kFlag));
  before = Of("a.tex");
  RunOptions options = Options({"notes.txt"});
  options.wrap =
      StraceWrap({"ioctl:when=" + std::to_string(set + 1) + ":poke_exit=@arg3=00000000"});
  ExpectQuietSuccess(RunBinary(options));
  const Facts after = Of("a.tex");
  EXPECT_EQ(after.bytes, kStripped);
  EXPECT_EQ(after.inode, before.inode) << "renamed over with a flag the temporary did not show";
  EXPECT_EQ(static_cast<unsigned>(InodeFlags(dir_ / "a.tex")) & kFlag, kFlag);
  EXPECT_EQ(Listing(), (std::set<std::string>{"notes.txt", "a.tex"}));
}

}  // namespace
}  // namespace testing_support
