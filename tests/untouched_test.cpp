// A run changes a file only when its bytes change, and never replaces bytes
// it did not read: a file whose new content equals its old one keeps its
// inode and times, and an edit that another program makes while the run is
// under way survives it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "tests/command_fixture.h"
#include "tests/syscall_trace.h"

namespace testing_support {
namespace {

struct Stamp {
  std::string bytes;
  ino_t inode = 0;
  struct timespec modified = {};
  struct timespec changed = {};
};

Stamp StampOf(const std::string& path) {
  Stamp stamp;
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  stamp.bytes = ReadFile(path);
  stamp.inode = st.st_ino;
  stamp.modified = st.st_mtim;
  stamp.changed = st.st_ctim;
  return stamp;
}

struct timespec ModifiedTime(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mtim;
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

void ExpectUntouched(const Stamp& before, const Stamp& after, const std::string& label) {
  EXPECT_EQ(after.bytes, before.bytes) << label;
  EXPECT_EQ(after.inode, before.inode) << label;
  EXPECT_TRUE(SameTime(after.modified, before.modified)) << label;
  EXPECT_TRUE(SameTime(after.changed, before.changed)) << label;
}

// Gives a.tex in `dir`, and `dir` itself, a time long past, so that a
// rewrite could not keep it by chance.
void Backdate(const TempDir& dir) {
  const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "a.tex").c_str(), old_times, 0), 0);
  ASSERT_EQ(utimensat(AT_FDCWD, dir.path().c_str(), old_times, 0), 0);
}

// Text in CR LF lines, longer than the reader's buffer, so that it is read
// and compared in several pieces.
std::string LongCrLfText() {
  std::string text;
  while (text.size() < 700000) text += "a line of a long source, already in CR LF\r\n";
  return text;
}

class UntouchedTest : public CommandTest {};

TEST_F(UntouchedTest, FileIsWrittenOnlyWhenItsBytesChange) {
  const std::string long_text = LongCrLfText();
  const struct {
    const char* name;
    std::string before;
    std::string after;
  } cases[] = {
      {"output of an earlier run", kStripped, kStripped},
      {"nothing to strip, LF ends", "a\nb\n", "a\r\nb\r\n"},
      {"only change a dropped lone CR", "a\r\nb\rc\r\n", "a\r\nbc\r\n"},
      {"cut at a Ctrl-Z",
       std::string("a\r\n\x1A"
                   "b\r\n"),
       "a\r\n"},
      {"change in the last byte", "a\r\nb\n", "a\r\nb\r\n"},
      {"last line without terminator", "a\r\nb", "a\r\nb\r\n"},
      {"empty file", "", ""},
      {"end marker outside a block", "a\r\n%</private>\r\n", "a\r\n%</private>\r\n"},
      {"block removed from CR LF text", "a\r\n%<*private>\r\nb\r\n%</private>\r\n", "a\r\n"},
      {"long, unchanged", long_text, long_text},
      {"long, change in the last byte", long_text + "z\n", long_text + "z\r\n"},
      {"long, change in the middle", long_text + "z\n" + long_text,
       long_text + "z\r\n" + long_text},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteFile(dir / "notes.txt", kMarkers);
    WriteFile(dir / "a.tex", c.before);
    ASSERT_NO_FATAL_FAILURE(Backdate(dir));
    const Stamp before = StampOf(dir / "a.tex");
    const struct timespec dir_before = ModifiedTime(dir.path());
    RunOptions options;
    options.cwd = dir.path();
    options.args = {"notes.txt"};
    ExpectQuietSuccess(RunBinary(options));
    const Stamp after = StampOf(dir / "a.tex");
    EXPECT_EQ(after.bytes, c.after) << c.name;
    if (c.before == c.after) {
      ExpectUntouched(before, after, c.name);
      // Not even a temporary was made beside it.
      EXPECT_TRUE(SameTime(ModifiedTime(dir.path()), dir_before)) << c.name;
    } else {
      EXPECT_NE(after.inode, before.inode) << c.name;
    }
    EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"notes.txt", "a.tex"})) << c.name;
  }
}

// Under --whole-line a marker inside a longer line is text like any other,
// so a file in CR LF whose markers all lie in such lines has nothing to
// change. The copy still stops at each such line, since the marker is
// found before the rule decides whether the line is one; the file must
// come out of that as it went in, its inode and times kept.
TEST_F(UntouchedTest, WholeLineLeavesMarkersInsideLongerLinesOfCrLfTextUntouched) {
  const std::string long_text = LongCrLfText();
  const struct {
    const char* name;
    std::string text;
    std::string err;  // the start markers left are warned of, not written
  } cases[] = {
      {"start marker inside a line", "a\r\nsee %<*private> here\r\nb\r\n",
       "a.tex: warning: 1 line holds a start marker not matched: --dry-run names "
       "it\n"},
      {"a start and an end marker, each inside a line",
       "x %<*private>\r\nsecret\r\n%</private> y\r\n",
       "a.tex: warning: 1 line holds a start marker not matched: --dry-run names "
       "it\n"},
      {"markers inside lines of a text longer than a read",
       long_text + "x %<*private>\r\n" + long_text + "  %<*private> %</private>\r\n",
       "a.tex: warning: 2 lines hold a start marker not matched: --dry-run names "
       "them\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteFile(dir / "notes.txt", kMarkers);
    WriteFile(dir / "a.tex", c.text);
    ASSERT_NO_FATAL_FAILURE(Backdate(dir));
    const Stamp before = StampOf(dir / "a.tex");
    const struct timespec dir_before = ModifiedTime(dir.path());
    RunOptions options;
    options.cwd = dir.path();
    options.args = {"--whole-line", "notes.txt"};
    UseTarget(options);
    const RunResult result = RunBinary(options);
    EXPECT_EQ(result.status, 0) << c.name;
    EXPECT_EQ(result.out, "") << c.name;
    EXPECT_EQ(result.err, Printed(c.err)) << c.name;
    ExpectUntouched(before, StampOf(dir / "a.tex"), c.name);
    EXPECT_TRUE(SameTime(ModifiedTime(dir.path()), dir_before)) << c.name;
    EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"notes.txt", "a.tex"})) << c.name;
  }
}

// A file that may not be written fails where it did before, although
// nothing in it would change: the sweep stops at it, the file before it
// is rewritten, and the one after it is not visited.
TEST_F(UntouchedTest, UnwritableFileFailsEvenWhenNothingWouldChange) {
  for (const bool immutable : {false, true}) {
    if (immutable ? geteuid() != 0 : !CanDropPrivileges()) {
      GTEST_SKIP() << "needs root to drop privileges and to set the immutable flag";
    }
    TempDir dir;
    WriteFile(dir / "notes.txt", kMarkers);
    WriteFile(dir / "a.tex", kSource);
    WriteFile(dir / "b.tex", kStripped);
    WriteFile(dir / "c.tex", kSource);
    RunOptions options;
    options.cwd = dir.path();
    options.args = {"notes.txt"};
    int fd = -1;
    int flags = 0;
    if (immutable) {
      fd = open((dir / "b.tex").c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 ||
          (flags |= FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0)) {
        close(fd);
        GTEST_SKIP() << "this file system has no immutable flag";
      }
    } else {
      GiveToNobody(dir.path());
      ASSERT_EQ(chmod((dir / "b.tex").c_str(), 0444), 0);
      options.unprivileged = true;
    }
    const Stamp b_before = StampOf(dir / "b.tex");
    const Stamp c_before = StampOf(dir / "c.tex");
    const RunResult result = RunBinary(options);
    const Stamp b_after = StampOf(dir / "b.tex");
    if (immutable) {
      flags &= ~FS_IMMUTABLE_FL;
      ioctl(fd, FS_IOC_SETFLAGS, &flags);
      close(fd);
    }
    ExpectFailure(result, "EFCreateError", "Cannot create file b.tex.");
    EXPECT_EQ(ReadFile(dir / "a.tex"), kStripped);
    ExpectUntouched(b_before, b_after, immutable ? "immutable" : "read-only");
    ExpectUntouched(c_before, StampOf(dir / "c.tex"), immutable ? "immutable" : "read-only");
  }
}

enum class Edit {
  kSameSize,         // an editor writes the file itself
  kSameSizeOldTime,  // and puts its modification time back
  kAppend,
  kNewFileOverIt,  // an editor saves a new file and renames it over the old
};

// Makes `edit` to `path` and sees that it shows: a write within the same
// tick of the file system's clock as the file's last change would leave
// its times as they were, so the write is made again until the change
// time has moved on. Returns the file's new bytes.
std::string MakeEdit(const std::string& path, Edit edit) {
  struct stat before = {};
  EXPECT_EQ(stat(path.c_str(), &before), 0) << path;
  std::string edited = ReadFile(path);
  if (edit == Edit::kAppend) {
    edited += "appended\n";
  } else {
    edited[0] = '%';
  }
  for (;;) {
    if (edit == Edit::kNewFileOverIt) {
      WriteFile(path + ".new", edited);
      EXPECT_EQ(rename((path + ".new").c_str(), path.c_str()), 0) << path;
    } else {
      WriteFile(path, edited);
    }
    if (edit == Edit::kSameSizeOldTime) {
      const struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
      EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    }
    struct stat after = {};
    EXPECT_EQ(stat(path.c_str(), &after), 0) << path;
    if (!SameTime(after.st_ctim, before.st_ctim) || after.st_ino != before.st_ino) {
      if (edit == Edit::kSameSizeOldTime) {
        // Only the change time tells this edit from the bytes that were read.
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_TRUE(SameTime(after.st_mtim, before.st_mtim));
      }
      return edited;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Another program changes b.tex after the run has read it and before the
// new content replaces it, by a rename or through the file itself (when
// it has a second name). strace holds the run right before the version
// check: at the shared flush of the temporaries, or once b.tex's journal
// and its entry are on the disk. The edit survives, the run fails with a write error, a.tex
// stays rewritten, c.tex keeps its old bytes and b.tex's journal is gone.
// The edit that puts the modification time back is seen only in the
// change time, which a check of size and modification time alone misses.
TEST_F(UntouchedTest, EditMadeBeforeTheNewBytesLandSurvives) {
  if (!StraceWorks()) GTEST_SKIP() << "strace is not installed or cannot trace here";
  const struct {
    const char* name;
    Edit edit;
  } edits[] = {{"written in place, same size", Edit::kSameSize},
               {"written in place, same size, old modification time", Edit::kSameSizeOldTime},
               {"appended to", Edit::kAppend},
               {"new file saved over it", Edit::kNewFileOverIt}};
  const struct {
    const char* name;
    bool in_place;
    const char* stop_at;
  } paths[] = {{"by rename", false, "syncfs:when=1"},
               // The first fsync makes a.tex's rename durable, the second
               // the journal's entry.
               {"in place", true, "fsync:when=2"}};
  for (const auto& path : paths) {
    for (const auto& edit : edits) {
      SCOPED_TRACE(std::string(path.name) + ", " + edit.name);
      TempDir dir;
      WriteFile(dir / "notes.txt", kMarkers);
      for (const char* name : {"a.tex", "b.tex", "c.tex"}) WriteFile(dir / name, kSource);
      std::set<std::string> names = {"notes.txt", "a.tex", "b.tex", "c.tex"};
      if (path.in_place) {
        ASSERT_EQ(link((dir / "b.tex").c_str(), (dir / "b-second-name").c_str()), 0);
        names.insert("b-second-name");
      }
      const Stamp c_before = StampOf(dir / "c.tex");
      RunOptions options;
      options.cwd = dir.path();
      options.args = {"notes.txt"};
      HeldRun run(options, path.stop_at, dir.path() + "-trace");
      ASSERT_TRUE(run.WaitUntilHeld()) << "the run never reached " << path.stop_at;
      if (path.in_place) {
        // The journal is there and the file not yet overwritten.
        EXPECT_EQ(Names(dir.path()).size(), names.size() + 1);
        EXPECT_EQ(ReadFile(dir / "b.tex"), kSource);
      }
      const std::string edited = MakeEdit(dir / "b.tex", edit.edit);
      const RunResult result = run.Finish();
      ExpectFailure(result, "EWriteError", "Stream write error.");
      EXPECT_EQ(ReadFile(dir / "a.tex"), kStripped);
      EXPECT_EQ(ReadFile(dir / "b.tex"), edited);
      ExpectUntouched(c_before, StampOf(dir / "c.tex"), edit.name);
      EXPECT_EQ(Names(dir.path()), names);
    }
  }
}

// The diff counts each hunk's lines in a first read of a file and shows
// them in a second. A file that another program changes before the second
// read is through fails the run instead of showing lines of one version
// under the counts of the other: held between the two reads, the run fails
// before it shows a line; held in the second read, before it shows the
// little that it read.
TEST_F(UntouchedTest, DiffOfAFileEditedBetweenItsReadsFails) {
  if (!StraceWorks()) GTEST_SKIP() << "strace is not installed or cannot trace here";
  Write("notes.txt", kMarkers);
  Write("a.tex", kSource);
  RunResult traced;
  const std::vector<TracedCall> calls =
      TraceCommandCalls(Options({"--diff", "notes.txt"}), {}, dir_.path() + "-trace", &traced);
  unlink((dir_.path() + "-trace").c_str());
  ASSERT_EQ(traced.status, 0) << traced.out;
  const auto stop_at = [](const TracedCall& call) {
    return call.name + ":when=" + std::to_string(call.occurrence);
  };
  std::string between;  // the close that ends the first read
  std::string during;   // the second read's first read
  for (std::size_t i = 1, opens = 0; i < calls.size() && during.empty(); ++i) {
    if (calls[i].name != "openat" || calls[i].line.find("\"a.tex\"") == std::string::npos ||
        ++opens < 2) {
      continue;
    }
    ASSERT_EQ(calls[i - 1].name, "close") << calls[i - 1].line;
    between = stop_at(calls[i - 1]);
    for (std::size_t j = i + 1; j < calls.size() && during.empty(); ++j) {
      if (calls[j].name == "read") during = stop_at(calls[j]);
    }
  }
  ASSERT_NE(during, "") << "no second read of a.tex";
  const struct {
    const char* name;
    Edit edit;
  } edits[] = {{"written in place, same size", Edit::kSameSize},
               {"written in place, same size, old modification time", Edit::kSameSizeOldTime},
               {"appended to", Edit::kAppend},
               {"new file saved over it", Edit::kNewFileOverIt}};
  for (const std::string& stop : {between, during}) {
    for (const auto& edit : edits) {
      SCOPED_TRACE(stop + ", " + edit.name);
      Write("a.tex", kSource);
      HeldRun run(Options({"--diff", "notes.txt"}), stop, dir_.path() + "-trace");
      ASSERT_TRUE(run.WaitUntilHeld()) << "the run never reached " << stop;
      const std::string edited = MakeEdit(dir_ / "a.tex", edit.edit);
      const RunResult result = run.Finish();
      unlink((dir_.path() + "-trace").c_str());
      ExpectFailure(result, "EWriteError", "Stream write error.");
      EXPECT_EQ(result.out.rfind("Exception ", 0), 0u) << "shown before the report: " << result.out;
      EXPECT_EQ(Read("a.tex"), edited);
    }
  }
}

}  // namespace
}  // namespace testing_support
