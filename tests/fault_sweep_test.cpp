// Every system call the command makes, failed in turn: a traced run lists
// them, then one run per call, occurrence and kind of fault (strace's
// injection) checks that no file is lost, no metadata dropped, no
// temporary left, and no failure passed off as success. Both ways of
// rewriting a file are swept, by a rename and through the file itself
// (every rename refused), and so is the run after a kill, which first puts
// back what the kill left half done.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/mount_namespace.h"
#include "tests/report_match.h"
#include "tests/run_binary.h"
#include "tests/syscall_trace.h"
#include "tests/target.h"
#include "tests/temp_dir.h"

namespace testing_support {
namespace {

// Every source changes, so every file is rewritten, and every kept line
// already ends in CR LF, so that a run with markers that occur nowhere
// leaves old and new bytes alike as they are: that run shows what the
// next run finds once it has put back what a crash left half done.
const char kMarkers[] = "%<*private>\n%</private>\n";
const char kNoMarkers[] = "%<*absent>\n%</absent>\n";
const char kOld[] = "keep\r\n%<*private>\r\nsecret\r\n%</private>\r\ntail\r\n";
const char kNew[] = "keep\r\ntail\r\n";

// A file of 3.6 MiB: many reads and writes, and several write-back steps.
const std::string& BigOld() {
  static const std::string bytes = [] {
    std::string text;
    for (int i = 0; text.size() < 1800 * 1024; ++i) text += "line " + std::to_string(i) + "\r\n";
    text += std::string("%<*private>\r\n") + "dropped\r\n" + "%</private>\r\n";
    while (text.size() < 3600 * 1024) text += "more " + std::to_string(text.size()) + "\r\n";
    return text;
  }();
  return bytes;
}

const std::string& BigNew() {
  static const std::string bytes = [] {
    std::string text = BigOld();
    const std::string block = "%<*private>\r\ndropped\r\n%</private>\r\n";
    text.erase(text.find(block), block.size());
    return text;
  }();
  return bytes;
}

struct Source {
  std::string name;     // as the sweep meets it, in sweep order
  std::string content;  // the file that holds its bytes
};

// A plain file, one with a second name, one with another owner and an
// extended attribute, a large one, another plain one, and a symbolic link;
// for a walk, then a plain file and one with a second name in a
// subdirectory, which the walk reaches after every source above it.
const std::vector<Source>& Sources(bool tree) {
  static const std::vector<Source> top = {{"a.tex", "a.tex"}, {"b.tex", "b.tex"},
                                          {"c.tex", "c.tex"}, {"d.tex", "d.tex"},
                                          {"e.tex", "e.tex"}, {"l.tex", "target.txt"}};
  static const std::vector<Source> walked = [] {
    std::vector<Source> all = top;
    all.push_back({"sub/f.tex", "sub/f.tex"});
    all.push_back({"sub/g.tex", "sub/g.tex"});
    return all;
  }();
  return tree ? walked : top;
}

// The pairs of names that must stay one file.
const std::vector<std::pair<std::string, std::string>>& SecondNames(bool tree) {
  static const std::vector<std::pair<std::string, std::string>> top = {{"b.tex", "b.second"}};
  static const std::vector<std::pair<std::string, std::string>> walked = {
      {"b.tex", "b.second"}, {"sub/g.tex", "sub/g.second"}};
  return tree ? walked : top;
}

const std::string& OldOf(const Source& source) {
  static const std::string old_bytes = kOld;
  return source.name == "d.tex" ? BigOld() : old_bytes;
}
const std::string& NewOf(const Source& source) {
  static const std::string new_bytes = kNew;
  return source.name == "d.tex" ? BigNew() : new_bytes;
}

bool MakeFixture(const std::string& dir, bool tree) {
  const auto at = [&](const std::string& name) { return dir + "/" + name; };
  WriteFile(at("notes.txt"), kMarkers);
  WriteFile(at("absent.txt"), kNoMarkers);
  if (tree && mkdir(at("sub").c_str(), 0755) != 0) return false;
  for (const Source& source : Sources(tree)) {
    if (source.name != "l.tex") WriteFile(at(source.content), OldOf(source));
  }
  WriteFile(at("target.txt"), kOld);
  for (const auto& [first, second] : SecondNames(tree)) {
    if (link(at(first).c_str(), at(second).c_str()) != 0) return false;
  }
  return chown(at("c.tex").c_str(), 1234, 5678) == 0 && chmod(at("c.tex").c_str(), 0640) == 0 &&
         setxattr(at("c.tex").c_str(), "user.note", "kept", 4, 0) == 0 &&
         symlink("target.txt", at("l.tex").c_str()) == 0;
}

// The mark a rewrite through a file sets while its journal is pending.
constexpr char kMarkAttribute[] = "user.texsnip.journal";

// What the user sees of each entry apart from its bytes, those of the
// subdirectories named by their path from `dir`; without `marks`, the
// mark of a pending rewrite is left out.
std::map<std::string, std::string> Metadata(const std::string& dir, const std::string& under = "",
                                            bool marks = true) {
  std::map<std::string, std::string> facts;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = under + entry.path().filename().string();
    const std::string path = entry.path().string();
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    std::ostringstream text;
    if (S_ISLNK(st.st_mode)) {
      text << "link to " << std::filesystem::read_symlink(path).string();
    } else {
      text << "mode " << std::oct << (st.st_mode & 07777) << std::dec << " owner " << st.st_uid
           << ":" << st.st_gid << " links " << st.st_nlink;
      char names[1024];
      const ssize_t size = listxattr(path.c_str(), names, sizeof names);
      std::set<std::string> attributes;
      for (ssize_t i = 0; i < size; i += static_cast<ssize_t>(std::strlen(names + i)) + 1) {
        if (!marks && std::strcmp(names + i, kMarkAttribute) == 0) continue;
        char value[256];
        const ssize_t length = getxattr(path.c_str(), names + i, value, sizeof value);
        attributes.insert(
            std::string(names + i) + "=" +
            std::string(value, static_cast<std::size_t>(std::max<ssize_t>(length, 0))));
      }
      for (const std::string& attribute : attributes) text << " " << attribute;
    }
    facts[name] = text.str();
    if (S_ISDIR(st.st_mode)) facts.merge(Metadata(path, name + "/", marks));
  }
  return facts;
}

enum class Holds { kOld, kNew, kNeither };

// True when the file at `path` holds exactly `bytes`. The file streams
// through a small buffer: a copy of every large file in the test process
// would be copied again, page by page, after each of the thousands of
// forks that start a run, and that took most of the sweep's time.
bool FileEquals(const std::string& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[1 << 16];
  std::size_t at = 0;
  bool same = true;
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) {
      same = same && got == 0 && at == bytes.size();
      break;
    }
    const std::size_t size = static_cast<std::size_t>(got);
    if (at + size > bytes.size() || std::memcmp(buffer, bytes.data() + at, size) != 0) {
      same = false;
      break;
    }
    at += size;
  }
  close(fd);
  return same;
}

Holds HoldsOf(const std::string& path, const Source& source) {
  if (FileEquals(path, NewOf(source))) return Holds::kNew;
  return FileEquals(path, OldOf(source)) ? Holds::kOld : Holds::kNeither;
}

bool IsTemporary(const std::string& name) { return name.rfind(".texsnip-", 0) == 0; }
bool IsJournal(const std::string& name) { return name.rfind(".texsnip-journal-", 0) == 0; }

struct FaultKind {
  const char* label;
  const char* action;  // strace's injection, without the call and the count
  bool persistent;     // every call of that name from the occurrence on
  int signal;          // the signal it ends the process with, if any
};

const FaultKind kFaults[] = {
    {"EIO", "error=EIO", false, 0},
    {"ENOSPC", "error=ENOSPC", false, 0},
    {"EINTR", "error=EINTR", false, 0},
    {"persistent EIO", "error=EIO", true, 0},
    {"SIGTERM", "signal=TERM", false, SIGTERM},
    {"SIGKILL", "signal=KILL", false, SIGKILL},
};

bool EndedBy(const RunResult& result, int signal) {
  return result.signal == signal || result.status == 128 + signal;
}

struct Way {
  const char* label;
  std::vector<std::string> injections;  // what every run of this way gets
  std::vector<std::string> crash;       // a run killed before, if any
  bool tree = false;                    // a walk with -r through a subdirectory
};

RunOptions OptionsIn(const std::string& dir, const std::string& markers, bool tree) {
  RunOptions options;
  options.cwd = dir;
  options.args = {markers};
  if (tree) options.args.insert(options.args.begin(), "-r");
  return options;
}

// Leaves the fixture in `dir` as a run killed by `crash` left it; true when
// it left a journal for the next run.
bool Crash(const std::string& dir, const std::vector<std::string>& crash, bool tree) {
  RunOptions options = OptionsIn(dir, "notes.txt", tree);
  options.wrap = StraceWrap(crash);
  if (!EndedBy(RunBinary(options), SIGKILL)) return false;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind(".texsnip-journal-", 0) == 0) return true;
  }
  return false;
}

struct Point {
  const Way* way;
  TracedCall call;
  const FaultKind* fault;
};

bool IsReport(const std::string& out) { return IsAnyReport(out, "texsnip"); }

class PointCheck {
 public:
  PointCheck(const std::string& dir, const std::map<std::string, std::string>& metadata, bool tree)
      : dir_(dir), metadata_(metadata), tree_(tree) {}

  void Problem(const std::string& text) { problems_ << "  " << text << "\n"; }
  std::string Problems() const { return problems_.str(); }

  // Each file holds its old or its new bytes, those before the first old
  // one new (the sweep's order); all new when `all_new`.
  void Contents(const char* when, bool all_new) {
    bool old_seen = false;
    for (const Source& source : Sources(tree_)) {
      const Holds holds = HoldsOf(dir_ + "/" + source.content, source);
      const bool is_new = holds == Holds::kNew;
      if (holds == Holds::kNeither) {
        Problem(std::string(when) + ": " + source.name + " holds neither its old nor new bytes");
      } else if (is_new && old_seen) {
        Problem(std::string(when) + ": " + source.name + " rewritten after a file left old");
      } else if (!is_new && all_new) {
        Problem(std::string(when) + ": " + source.name + " keeps its old bytes");
      }
      old_seen = old_seen || !is_new;
    }
  }

  // Metadata unchanged, and no entry besides the fixture's but the
  // temporaries that `allowed` accepts. A run that failed may leave the
  // mark of a rewrite through a file, with its journal or (its removal
  // refused) without one, when `marks_may_stay`: the next run must take it
  // away.
  template <typename Allowed>
  void Entries(const char* when, Allowed allowed, bool marks_may_stay = false) {
    std::map<std::string, std::string> now = Metadata(dir_, "", !marks_may_stay);
    for (auto it = now.begin(); it != now.end();) {
      if (metadata_.count(it->first) == 0) {
        const std::string::size_type slash = it->first.rfind('/');
        const std::string own =
            slash == std::string::npos ? it->first : it->first.substr(slash + 1);
        if (!allowed(own, dir_ + "/" + it->first)) {
          Problem(std::string(when) + ": left " + it->first);
        }
        it = now.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& [name, facts] : metadata_) {
      if (now[name] != facts) {
        Problem(std::string(when) + ": " + name + " was {" + facts + "}, now {" + now[name] + "}");
      }
    }
    for (const auto& [one, other] : SecondNames(tree_)) {
      struct stat first, second;
      if (stat((dir_ + "/" + one).c_str(), &first) != 0 ||
          stat((dir_ + "/" + other).c_str(), &second) != 0 || first.st_ino != second.st_ino) {
        Problem(std::string(when) + ": " + one + " and " + other + " are no longer one file");
      }
    }
  }

 private:
  std::string dir_;
  const std::map<std::string, std::string>& metadata_;
  bool tree_;
  std::ostringstream problems_;
};

// Runs one point in a fresh copy of the fixture under `base`; returns what
// went wrong, or nothing.
std::string RunPoint(const std::string& base, const Point& point) {
  std::string dir = base + "/point-XXXXXX";
  if (mkdtemp(&dir[0]) == nullptr) return "  cannot make a directory\n";
  const bool tree = point.way->tree;
  if (!MakeFixture(dir, tree)) return "  cannot make the fixture\n";
  const std::map<std::string, std::string> metadata = Metadata(dir);
  const bool crashed = !point.way->crash.empty();
  if (crashed && !Crash(dir, point.way->crash, tree)) return "  the crash left no journal\n";
  PointCheck check(dir, metadata, tree);

  const FaultKind& fault = *point.fault;
  const std::string injection = point.call.name + ":" + fault.action +
                                ":when=" + std::to_string(point.call.occurrence) +
                                (fault.persistent ? "+" : "");
  std::vector<std::string> injections = point.way->injections;
  injections.push_back(injection);
  RunOptions options = OptionsIn(dir, "notes.txt", tree);
  options.wrap = StraceWrap(injections);
  const RunResult result = RunBinary(options);

  bool succeeded = false;
  if (fault.signal != 0) {
    if (!EndedBy(result, fault.signal)) {
      check.Problem("not ended by the signal: status " + std::to_string(result.status));
    }
  } else if (result.status == 0) {
    succeeded = true;
    if (!result.out.empty()) check.Problem("succeeded but printed " + result.out);
  } else if (result.status == 1) {
    // Standard output failing every time can print no report at all.
    const bool mute = fault.persistent && point.call.name == "write" && result.out.empty();
    if (!mute && !IsReport(result.out)) check.Problem("no exact report: " + result.out);
    if (std::string(fault.label) == "EINTR") check.Problem("an interrupted call failed the run");
  } else {
    check.Problem("status " + std::to_string(result.status) + ", signal " +
                  std::to_string(result.signal));
  }
  if (!result.err.empty()) check.Problem("standard error: " + result.err);

  // A failed removal, or a file that could not be put back, keeps its
  // temporary or journal; a kill keeps whatever it cut short.
  const bool killed = fault.signal == SIGKILL;
  const bool removal_failed = fault.persistent && point.call.name == "unlink";
  // A journal that a failed run could not finish keeps its file as the
  // crash left it, for the next run to mend; so does a rewrite in place
  // whose disk refuses every read or write from some point on, which can
  // no more put the old bytes back than a crash could.
  bool journal_left = false;
  const auto after_run = [&](const std::string& name, const std::string& path) {
    journal_left = journal_left || IsJournal(name);
    // A rewrite in place whose file's mark could not be taken away keeps
    // its journal, emptied, so that the mark never outlives it; the next
    // run takes both away.
    struct stat st;
    if (!succeeded && IsJournal(name) && lstat(path.c_str(), &st) == 0 && st.st_size == 0) {
      return true;
    }
    return IsTemporary(name) && (killed || crashed || (fault.persistent && !succeeded));
  };
  const auto after_recovery = [&](const std::string& name, const std::string&) {
    return IsTemporary(name) && !IsJournal(name) && (killed || crashed || removal_failed);
  };

  if (killed) {
    // What a file rewritten through itself holds after a kill shows once
    // the next run has put back its old bytes.
    const RunResult recovery = RunBinary(OptionsIn(dir, "absent.txt", tree));
    if (recovery.status != 0 || !recovery.out.empty() || !recovery.err.empty()) {
      check.Problem("the run after the kill failed: " + recovery.out);
    }
    check.Entries("after the next run", after_recovery);
    check.Contents("after the next run", false);
  } else {
    check.Entries("after the run", after_run, !succeeded);
    if (!((crashed || fault.persistent) && journal_left && !succeeded)) {
      check.Contents("after the run", succeeded);
    }
  }

  const RunResult next = RunBinary(OptionsIn(dir, "notes.txt", tree));
  if (next.status != 0 || !next.out.empty() || !next.err.empty()) {
    check.Problem("the next plain run failed: " + next.out);
  }
  check.Entries("after the next plain run", after_recovery);
  check.Contents("after the next plain run", true);

  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  const std::string problems = check.Problems();
  return problems.empty() ? ""
                          : std::string(point.way->label) + ", " + fault.label + " at " +
                                injection + ":\n" + problems;
}

class FaultSweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string windows = WindowsSkipReasonOfThisTest();
    if (!windows.empty()) GTEST_SKIP() << "not against texsnip.exe: " << windows;
    // The sanitizers' run-time makes system calls of its own (the memory it
    // maps, a pipe it probes memory through) and stops the process, with
    // status 0 at times, when one fails: faults there say nothing of the
    // command, so the sweep runs in the plain build alone.
    if (Sanitized()) {
      GTEST_SKIP() << "the sanitizers' run-time takes the injected faults in its own calls";
    }
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file of the fixture another owner";
    if (!StraceWorks()) GTEST_SKIP() << "strace is not installed or cannot trace here";
    // A private tmpfs spares the disk thousands of flushes.
    mounted_ = MountPrivateTmpfs(scratch_.path(), "2g");
  }
  void TearDown() override {
    if (mounted_) umount2(scratch_.path().c_str(), MNT_DETACH);
  }

  void Sweep(const Way& way) {
    const std::string traced = scratch_ / "traced";
    ASSERT_EQ(mkdir(traced.c_str(), 0755), 0);
    ASSERT_TRUE(MakeFixture(traced, way.tree)) << "this file system cannot hold the fixture";
    if (!way.crash.empty()) {
      ASSERT_TRUE(Crash(traced, way.crash, way.tree)) << "the crash left no journal";
    }
    RunResult result;
    std::vector<TracedCall> calls = TraceCommandCalls(OptionsIn(traced, "notes.txt", way.tree),
                                                      way.injections, scratch_ / "trace", &result);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    for (const Source& source : Sources(way.tree)) {
      ASSERT_EQ(ReadFile(traced + "/" + source.content), NewOf(source)) << source.name;
    }
    // The end of the process is no call that can fail; the way into the
    // rewrite in place already refuses every rename; and the C library
    // asks for random bytes to name a temporary a varying number of times,
    // so a traced occurrence may never come in another run.
    calls.erase(std::remove_if(calls.begin(), calls.end(),
                               [&](const TracedCall& call) {
                                 return call.name == "exit_group" || call.name == "getrandom" ||
                                        (!way.injections.empty() && call.name == "rename");
                               }),
                calls.end());
    ASSERT_GT(calls.size(), 50u);

    // The kernel's brk reports a failure by returning the old break, never
    // an error number; the C library takes an injected one for an address.
    std::vector<Point> points;
    std::size_t passed_over = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      for (const FaultKind& fault : kFaults) {
        const bool impossible = calls[i].name == "brk" && fault.signal == 0;
        if (impossible) {
          ++passed_over;
          continue;
        }
        points.push_back({&way, calls[i], &fault});
      }
    }
    const auto start = std::chrono::steady_clock::now();
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::vector<std::string> failures;
    const auto work = [&] {
      for (std::size_t i = next++; i < points.size(); i = next++) {
        std::string problems = RunPoint(scratch_.path(), points[i]);
        if (problems.empty()) continue;
        const std::lock_guard<std::mutex> lock(mutex);
        failures.push_back(std::move(problems));
      }
    };
    std::vector<std::thread> workers;
    const unsigned count = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) workers.emplace_back(work);
    for (std::thread& worker : workers) worker.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::size_t kills = static_cast<std::size_t>(
        std::count_if(points.begin(), points.end(),
                      [](const Point& point) { return point.fault->signal == SIGKILL; }));
    std::cout << way.label << ": " << calls.size() << " calls, " << points.size()
              << " fault points (" << kills << " kills; " << passed_over << " passed over), "
              << seconds << " s on " << count << " workers" << (mounted_ ? " (tmpfs)" : "") << "\n";
    RecordProperty("fault_points", static_cast<int>(points.size()));

    std::sort(failures.begin(), failures.end());
    std::string shown;
    for (std::size_t i = 0; i < failures.size() && i < 400; ++i) shown += failures[i];
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << points.size()
                                  << " points went wrong:\n"
                                  << shown;
  }

  TempDir scratch_;
  bool mounted_ = false;
};

TEST_F(FaultSweepTest, RewriteByRename) { Sweep({"rename", {}, {}}); }

TEST_F(FaultSweepTest, RewriteInPlace) { Sweep({"in place", {"rename:error=EXDEV"}, {}}); }

// The run after a kill in the middle of a rewrite in place, which first
// puts the old bytes back from the journal.
TEST_F(FaultSweepTest, RunAfterACrash) {
  Sweep({"after a crash", {}, {"rename:error=EXDEV", "ftruncate:signal=KILL:when=1"}});
}

// A walk through two directories: each one's lock, listing and journals
// are taken in a pass of their own before any source is read, the walk
// goes down into the subdirectory and back, and a file there with a
// second name is rewritten through itself.
TEST_F(FaultSweepTest, WalkThroughTwoDirectories) { Sweep({"walk", {}, {}, true}); }

}  // namespace
}  // namespace testing_support
