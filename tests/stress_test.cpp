// Many runs at once over one tree, some of them killed at random points,
// and then the runs a user makes after such a day: whatever the kills left,
// those runs succeed and leave every file as one run alone would have left
// it, each hard link still one file, and nothing of the command's own
// behind. The tree has files with a name in two directories, so that runs
// in different directories, which the directories' locks do not keep
// apart, meet at them; one is large enough that a rewrite in place takes
// several steps, between which a kill leaves the file half written.
//
// A kill lands at a call that strace chooses from a trace of a run alone,
// or where a random wait puts it; and one run of each round is held by
// strace half way through an overwrite while the others start, so that
// they meet the file half written whatever the machine's speed. No check
// depends on where a kill lands: the waits only spread the kills over the
// runs' work.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/command_fixture.h"
#include "tests/dir_state.h"
#include "tests/mount_namespace.h"
#include "tests/report_match.h"
#include "tests/syscall_trace.h"

namespace testing_support {
namespace {

// Rounds of a plain test run; TEXSNIP_STRESS_ROUNDS sets another number.
constexpr long kRounds = 60;
// The seed of the first round, the next round's one more;
// TEXSNIP_STRESS_SEED starts elsewhere.
constexpr unsigned long kFirstSeed = 1;
// Each round starts its runs in waves, each wave's runs at once, so that
// the runs of the second wave meet what the kills of the first one left.
constexpr int kWaves = 2;
constexpr long kFewestRuns = 4;
constexpr long kMostRuns = 8;

// Lines of `size` bytes or a little more, each `end`ed ("mixed" alternates
// LF and CR LF), with a private block after every `every` lines (none for
// 0). The blocks are short, so that a file of LF lines with few of them
// grows as its lines turn to CR LF, and its rewrite in place overwrites
// more than the old size.
std::string Text(const std::string& tag, std::size_t size, const std::string& end, int every) {
  std::string text;
  for (int i = 0; text.size() < size; ++i) {
    const std::string eol = end != "mixed" ? end : i % 2 == 0 ? "\n" : "\r\n";
    text += tag + " line " + std::to_string(i) + eol;
    if (every > 0 && i % every == every / 2) {
      text += "%<*private>" + eol + "secret " + std::to_string(i) + eol + "%</private>" + eol;
    }
  }
  return text;
}

struct TreeFile {
  const char* path;  // from the top of the tree
  std::vector<const char*> other_names;
  std::string bytes;
  bool changes;  // whether one run rewrites it
};

// Every file of the tree, a file with several names once.
const std::vector<TreeFile>& TreeFiles() {
  static const std::vector<TreeFile> files = {
      {"top.tex", {}, Text("top", 40 << 10, "\n", 10), true},
      // Rewritten in place in one step of 1 MiB and then cut short, so that
      // a kill before the cut leaves old bytes after the new ones.
      {"b/both.tex", {"c/both.tex"}, Text("both", 1200 << 10, "\r\n", 8), true},
      // Rewritten in place in three steps, and longer after.
      {"a/big.tex", {"b/big.tex"}, Text("big", 2500 << 10, "\n", 50), true},
      {"a/x.tex", {"b/x.tex"}, Text("x", 3 << 10, "\r\n", 6), true},
      {"a/plain.tex", {}, Text("plain", 300 << 10, "\n", 12), true},
      {"b/crlf.tex", {}, Text("crlf", 200 << 10, "\r\n", 9), true},
      {"b/clean.tex", {}, Text("clean", 20 << 10, "\r\n", 0), false},
      // Two names in one directory, both swept.
      {"c/y.tex", {"c/y-again.tex"}, Text("y", 600 << 10, "mixed", 7), true},
      {"c/lf.tex", {}, Text("lf", 20 << 10, "\n", 0), true},
  };
  return files;
}

// Makes the tree under `top`, which exists.
void MakeTree(const std::string& top) {
  WriteFile(top + "/notes.txt", kMarkers);
  for (const char* sub : {"a", "b", "c"}) {
    ASSERT_EQ(mkdir((top + "/" + sub).c_str(), 0755), 0) << sub;
  }
  for (const TreeFile& file : TreeFiles()) {
    WriteFile(top + "/" + file.path, file.bytes);
    for (const char* name : file.other_names) {
      ASSERT_EQ(link((top + "/" + file.path).c_str(), (top + "/" + name).c_str()), 0) << name;
    }
  }
}

// How a user runs the command over the tree: a walk from the top, or a
// plain run in one subdirectory. The runs after a round are these, in this
// order.
struct RunKind {
  const char* label;
  const char* dir;  // from the top
  std::vector<std::string> args;
};

const RunKind kKinds[] = {
    {"a walk from the top", "", {"-r", "notes.txt"}},
    {"a run in a/", "a", {"../notes.txt"}},
    {"a run in b/", "b", {"../notes.txt"}},
    {"a run in c/", "c", {"../notes.txt"}},
};

RunOptions OptionsFor(const RunKind& kind, const std::string& top) {
  RunOptions options;
  options.cwd = *kind.dir == '\0' ? top : top + "/" + kind.dir;
  options.args = kind.args;
  UseTarget(options);
  return options;
}

bool IsJournal(const std::string& name) { return name.rfind(".texsnip-journal-", 0) == 0; }
bool IsTemporary(const std::string& name) { return name.rfind(".texsnip-", 0) == 0; }

std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The calls at which a kill cuts short something that changes the disk: a
// temporary or a journal made, written, flushed, renamed or removed, and a
// file overwritten in place, cut to its size or flushed.
bool ChangesTheDisk(const TracedCall& call) {
  static const char* const kNames[] = {
      "write",    "pwrite64",  "copy_file_range", "ftruncate",  "fdatasync",
      "fsync",    "syncfs",    "sync_file_range", "rename",     "renameat2",
      "unlink",   "unlinkat",  "fchmod",          "fchown",     "fsetxattr",
      "setxattr", "lsetxattr", "fremovexattr",    "removexattr"};
  if (call.name == "openat") return call.line.find("O_CREAT") != std::string::npos;
  return std::find_if(std::begin(kNames), std::end(kNames),
                      [&](const char* name) { return call.name == name; }) != std::end(kNames);
}

// Where a kill cuts a run short.
enum class Kill {
  kNone,
  kAfterWait,       // wherever a random wait puts it
  kAtAChange,       // at a call that changes the disk
  kWithATemporary,  // while a temporary waits to be renamed over its file
  kInAnOverwrite,   // while a file rewritten in place is half written
  // Held by strace in an overwrite while the other runs of its wave start,
  // so that they meet the file half written, and killed after a wait.
  kHeldInAnOverwrite,
};

// The calls of a run alone at which each kind of kill at a call lands, as
// strace names a call to inject into ("pwrite64:when=3").
using KillPoints = std::map<Kill, std::vector<std::string>>;

KillPoints PointsOf(const std::vector<TracedCall>& calls) {
  KillPoints points;
  // A journal is sealed by a flush of its own and then one of its
  // directory, with no other change between. The overwrite of its file
  // follows: from its first write on until it is cut to its new size, the
  // file holds new bytes followed by old ones.
  enum { kIdle, kSealed, kFlushed, kHalfWritten } state = kIdle;
  int temporaries = 0;
  for (const TracedCall& call : calls) {
    const std::string point = call.name + ":when=" + std::to_string(call.occurrence);
    const bool changes = ChangesTheDisk(call);
    if (changes) points[Kill::kAtAChange].push_back(point);
    if (temporaries > 0) points[Kill::kWithATemporary].push_back(point);
    if (state == kHalfWritten) points[Kill::kInAnOverwrite].push_back(point);
    if (call.name == "openat" && changes && call.line.find("/.texsnip-") != std::string::npos &&
        call.line.find("/.texsnip-journal-") == std::string::npos) {
      ++temporaries;
    } else if (call.name == "rename" && temporaries > 0) {
      --temporaries;
    }
    if (call.name == "ftruncate" && state == kHalfWritten) {
      state = kIdle;
    } else if (call.name == "fdatasync") {
      state = state == kIdle ? kSealed : kIdle;
    } else if (call.name == "fsync" && state == kSealed) {
      state = kFlushed;
    } else if (call.name == "pwrite64" && state == kFlushed) {
      state = kHalfWritten;
    } else if (changes && state == kSealed) {
      state = kIdle;
    }
  }
  points[Kill::kHeldInAnOverwrite] = points[Kill::kInAnOverwrite];
  return points;
}

struct Plan {
  const RunKind* kind = nullptr;
  Kill kill = Kill::kNone;
  std::string point;                 // the call it is killed or held at
  std::chrono::microseconds wait{};  // before it is killed, when not at a call
};

std::string Describe(const Plan& plan) {
  const std::string kind = plan.kind->label;
  const std::string wait = std::to_string(plan.wait.count()) + " us";
  switch (plan.kill) {
    case Kill::kNone:
      return kind + ", not killed";
    case Kill::kAfterWait:
      return kind + ", killed after " + wait;
    case Kill::kAtAChange:
    case Kill::kWithATemporary:
    case Kill::kInAnOverwrite:
      return kind + ", killed at " + plan.point;
    case Kill::kHeldInAnOverwrite:
      return kind + ", held at " + plan.point + " while the others start, killed " + wait +
             " after";
  }
  return kind;
}

// What standard error may hold after a run among others: that it waited.
bool OnlyWaits(const std::string& err) {
  std::istringstream lines(err);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("texsnip: waiting for another run", 0) != 0) return false;
  }
  return true;
}

// The message of a failure report, or whatever a run printed that is none.
std::string Message(const std::string& out) {
  if (!IsAnyReport(out, ModuleName())) return out;
  return out.substr(out.find('\n') + 1, out.size() - out.find('\n') - 3);
}

// How a run among others ended, and what is wrong with that, if anything:
// it may have been killed, if it was to be, and may have failed with a
// report (a file it read was rewritten since by a run from another
// directory, say), but must end no other way.
std::string Outcome(const Plan& plan, const RunResult& result, std::string* problem) {
  const bool killed = result.signal == SIGKILL || result.status == 128 + SIGKILL;
  std::string outcome;
  if (killed) {
    outcome = "killed";
    if (plan.kill == Kill::kNone) *problem = "ended by SIGKILL, which nobody sent";
  } else if (result.status == 0) {
    outcome = "succeeded";
    if (!result.out.empty()) *problem = "succeeded and printed " + result.out;
  } else if (result.status == 1) {
    outcome = "failed: " + Message(result.out);
    if (!IsAnyReport(result.out, ModuleName())) *problem = "no report: " + result.out;
  } else {
    outcome =
        "status " + std::to_string(result.status) + ", signal " + std::to_string(result.signal);
    *problem = "ended with " + outcome + ": " + result.out;
  }
  if (problem->empty() && !OnlyWaits(result.err)) *problem = "standard error: " + result.err;
  return outcome;
}

// What a round found wrong, each a line.
class Problems {
 public:
  void Add(const std::string& text) { text_ << "    " << text << "\n"; }
  std::string Text() const { return text_.str(); }
  bool Empty() const { return text_.str().empty(); }

 private:
  std::ostringstream text_;
};

// How an entry differs from what one run leaves there, for a message that
// does not show a file whole.
std::string Difference(const std::string& now, const std::string& wanted) {
  const std::string kFile = "file:";
  if (now.rfind(kFile, 0) != 0 || wanted.rfind(kFile, 0) != 0) {
    return "is " + now.substr(0, now.find(':')) + ", one run leaves " +
           wanted.substr(0, wanted.find(':'));
  }
  const std::string actual = now.substr(kFile.size());
  const std::string expected = wanted.substr(kFile.size());
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  return "holds " + std::to_string(actual.size()) + " bytes, one run leaves " +
         std::to_string(expected.size()) + "; they differ first at byte " + std::to_string(at);
}

// The tree under `top` against `expected`, what one run leaves: every
// entry there with its bytes, no other, each file with several names still
// one file with the inode it had, and no file with an extended attribute
// of the command's own.
void CheckTree(const std::string& top, const DirState& expected,
               const std::map<std::string, ino_t>& inodes, Problems& problems) {
  const DirState now = ReadDirState(top);
  static const std::map<std::string, std::string> pristine = [] {
    std::map<std::string, std::string> entries;
    for (const TreeFile& file : TreeFiles()) {
      entries[file.path] = "file:" + file.bytes;
      for (const char* name : file.other_names) entries[name] = "file:" + file.bytes;
    }
    return entries;
  }();
  for (const auto& [path, state] : now) {
    const auto wanted = expected.find(path);
    if (wanted == expected.end()) {
      const std::string name = BaseName(path);
      problems.Add(std::string("left ") +
                   (IsJournal(name)     ? "the journal "
                    : IsTemporary(name) ? "the temporary "
                                        : "") +
                   path);
    } else if (state != wanted->second) {
      problems.Add(path + " " + Difference(state, wanted->second) +
                   (pristine.count(path) != 0 && state == pristine.at(path)
                        ? " (it holds its bytes from before any run)"
                        : ""));
    }
  }
  for (const auto& [path, state] : expected) {
    if (now.count(path) == 0) problems.Add(path + " is gone");
  }
  for (const TreeFile& file : TreeFiles()) {
    if (file.other_names.empty()) continue;
    std::vector<std::string> names = {file.path};
    names.insert(names.end(), file.other_names.begin(), file.other_names.end());
    for (const std::string& name : names) {
      struct stat st = {};
      if (stat((top + "/" + name).c_str(), &st) != 0) continue;
      if (st.st_ino != inodes.at(file.path) || st.st_nlink != names.size()) {
        problems.Add(name + " is inode " + std::to_string(st.st_ino) + " with " +
                     std::to_string(st.st_nlink) + " names, no longer the one file of " +
                     std::to_string(names.size()) + " names it was");
      }
    }
  }
  for (const auto& [path, state] : now) {
    if (state.rfind("file:", 0) != 0) continue;
    char names[4096];
    const ssize_t size = listxattr((top + "/" + path).c_str(), names, sizeof names);
    for (ssize_t i = 0; i < size; i += static_cast<ssize_t>(std::strlen(names + i)) + 1) {
      if (std::strncmp(names + i, "user.texsnip", 12) == 0) {
        problems.Add(path + " still carries the attribute " + std::string(names + i));
      }
    }
  }
}

// A whole number from the environment, `otherwise` when it is not set.
long FromEnvironment(const char* variable, long otherwise, long least) {
  const char* text = getenv(variable);
  if (text == nullptr || *text == '\0') return otherwise;
  char* end = nullptr;
  const long value = strtol(text, &end, 10);
  if (*end != '\0' || value < least || value == LONG_MAX) {
    ADD_FAILURE() << variable << " is " << text << ", no whole number from " << least;
    return otherwise;
  }
  return value;
}

// Starts every run of `plans` in the tree under `top` at once, kills those
// that are to be killed, and waits for all of them to end. A first run to
// be held is started first, and the others once it is held, or once it
// has ended without coming to its call; `trace` is strace's file for it.
std::vector<RunResult> RunAtOnce(const std::vector<Plan>& plans, const std::string& top,
                                 const std::string& trace) {
  std::vector<RunResult> results(plans.size());
  std::unique_ptr<HeldRun> held;
  if (!plans.empty() && plans[0].kill == Kill::kHeldInAnOverwrite) {
    held = std::make_unique<HeldRun>(OptionsFor(*plans[0].kind, top), plans[0].point, trace);
  }
  const bool holds = held != nullptr && held->WaitUntilHeld();
  std::vector<std::thread> threads;
  for (std::size_t i = held != nullptr ? 1 : 0; i < plans.size(); ++i) {
    RunOptions options = OptionsFor(*plans[i].kind, top);
    if (!plans[i].point.empty()) options.wrap = StraceWrap({plans[i].point + ":signal=KILL"});
    if (plans[i].kill == Kill::kAfterWait) {
      // The run stays this process's unwaited child until this returns, so
      // its number cannot have gone to another process. A run that ends
      // before its wait is over is not waited out.
      options.while_running = [wait = plans[i].wait](int pid) {
        const auto until = std::chrono::steady_clock::now() + wait;
        while (!ChildEnded(pid) && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        kill(pid, SIGKILL);
      };
    }
    threads.emplace_back([&results, i, options] { results[i] = RunBinary(options); });
  }
  if (holds) {
    std::this_thread::sleep_for(plans[0].wait);
    held->Signal(SIGKILL);
  }
  if (held != nullptr) results[0] = held->Finish();
  for (std::thread& thread : threads) thread.join();
  return results;
}

// What the runs among others came to, for the line the test prints.
struct Tally {
  long runs = 0;
  long kills = 0;
  long kills_at_calls = 0;
  long failures = 0;
  void Count(const Plan& plan, const RunResult& result) {
    ++runs;
    if (result.signal == SIGKILL || result.status == 128 + SIGKILL) {
      ++kills;
      if (!plan.point.empty()) ++kills_at_calls;
    }
    if (result.status == 1) ++failures;
  }
};

class StressTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    if (IsSkipped()) return;
    // A run killed under the sanitizers' run-time can leave it a thread it
    // cannot stop, which it says on standard error: noise of the run-time,
    // which the plain build's runs cannot make, and no word of the command.
    if (Sanitized()) {
      GTEST_SKIP() << "the sanitizers' run-time speaks for runs killed under it";
    }
    // A private tmpfs spares the disk the flushes of hundreds of runs, as
    // for the fault sweep.
    mounted_ = MountPrivateTmpfs(dir_.path(), "1g");
  }
  void TearDown() override {
    if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
  }

  // A new directory `name` in the scratch directory.
  std::string MakeScratch(const std::string& name) {
    const std::string path = dir_ / name;
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    return path;
  }

  bool mounted_ = false;
};

// However many runs meet, wherever kills cut them short, the runs a user
// makes afterwards, a walk from the top and then a run in each
// subdirectory, all succeed, and leave each file with the bytes one run
// over the untouched tree gives it, each file with several names one file
// still, and no journal, temporary or other entry of the command's behind.
// On main before this, a kill during the rewrite in place of a/big.tex from
// b/ left it half written, and a run in a/ or the walk then took it for a
// source and rewrote it so, which the journal in b/ could not put back;
// and a temporary a kill left stayed for good.
TEST_F(StressTest, AfterRunsAtOnceAndKillsTheNextRunsLeaveWhatOneRunWould) {
  const long rounds = FromEnvironment("TEXSNIP_STRESS_ROUNDS", kRounds, 1);
  const unsigned long first_seed =
      static_cast<unsigned long>(FromEnvironment("TEXSNIP_STRESS_SEED", kFirstSeed, 0));
  const auto start = std::chrono::steady_clock::now();

  // One run over the untouched tree gives every file its bytes; the runs
  // after it change nothing more.
  DirState expected;
  std::chrono::microseconds one_run{};
  {
    const std::string once = MakeScratch("once");
    MakeTree(once);
    const auto before = std::chrono::steady_clock::now();
    ExpectQuietSuccess(RunBinary(OptionsFor(kKinds[0], once)));
    one_run = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - before);
    expected = ReadDirState(once);
    for (const RunKind& kind : kKinds) {
      SCOPED_TRACE(kind.label);
      ExpectQuietSuccess(RunBinary(OptionsFor(kind, once)));
    }
    ASSERT_TRUE(ReadDirState(once) == expected) << "the runs after the first changed the tree";
    for (const TreeFile& file : TreeFiles()) {
      ASSERT_EQ(expected.at(file.path) != "file:" + file.bytes, file.changes) << file.path;
    }
  }

  // Where a kill at a call lands: the calls each kind of run makes alone.
  // Without strace every kill comes after a wait.
  std::map<const RunKind*, KillPoints> kill_points;
  if (StraceWorks()) {
    for (const RunKind& kind : kKinds) {
      SCOPED_TRACE(kind.label);
      const std::string traced = MakeScratch("traced-" + std::to_string(&kind - kKinds));
      MakeTree(traced);
      RunResult result;
      KillPoints& points = kill_points[&kind] =
          PointsOf(TraceCommandCalls(OptionsFor(kind, traced), {}, traced + "-trace", &result));
      ASSERT_EQ(result.status, 0) << result.out << result.err;
      // Each kind rewrites files both ways, by a temporary and through
      // the file itself.
      ASSERT_FALSE(points[Kill::kAtAChange].empty()) << "no call changed the disk";
      ASSERT_FALSE(points[Kill::kWithATemporary].empty()) << "no temporary was renamed";
      ASSERT_FALSE(points[Kill::kInAnOverwrite].empty()) << "no file was overwritten in place";
    }
  } else {
    std::cout << "strace cannot run here: every kill comes after a random wait\n";
  }

  Tally tally;
  std::string failed_rounds;
  long rounds_failed = 0;
  for (long round = 0; round < rounds; ++round) {
    const unsigned long seed = first_seed + static_cast<unsigned long>(round);
    std::mt19937_64 random(seed);
    const auto pick = [&random](long from, long to) {
      return std::uniform_int_distribution<long>(from, to)(random);
    };
    std::vector<std::vector<Plan>> waves(kWaves);
    for (std::vector<Plan>& wave : waves) {
      wave.resize(static_cast<std::size_t>(pick(kFewestRuns, kMostRuns)));
      for (Plan& plan : wave) {
        plan.kind = &kKinds[pick(0, static_cast<long>(std::size(kKinds)) - 1)];
        // The first run of a round is held while the others start, so that
        // every round has them meet a file half written, however fast the
        // machine is.
        plan.kill = &plan == &waves.front().front()
                        ? Kill::kHeldInAnOverwrite
                        : static_cast<Kill>(pick(0, static_cast<long>(Kill::kInAnOverwrite)));
        if (plan.kill != Kill::kNone && plan.kill != Kill::kAfterWait) {
          const std::vector<std::string>& at = kill_points[plan.kind][plan.kill];
          if (at.empty()) {
            plan.kill = Kill::kAfterWait;
          } else {
            plan.point = at[static_cast<std::size_t>(pick(0, static_cast<long>(at.size()) - 1))];
          }
        }
        // Up to three times as long as a run alone takes, which spreads the
        // kills over the runs' work whatever the machine's speed.
        plan.wait = std::chrono::microseconds(pick(0, 3 * one_run.count()));
      }
    }

    const std::string top = MakeScratch("round-" + std::to_string(round));
    MakeTree(top);
    std::map<std::string, ino_t> inodes;
    for (const TreeFile& file : TreeFiles()) {
      struct stat st = {};
      ASSERT_EQ(stat((top + "/" + file.path).c_str(), &st), 0) << file.path;
      inodes[file.path] = st.st_ino;
    }
    Problems problems;
    std::string log;
    for (std::size_t w = 0; w < waves.size(); ++w) {
      log += "    wave " + std::to_string(w + 1) + ":\n";
      const std::vector<RunResult> results = RunAtOnce(waves[w], top, top + "-trace");
      for (std::size_t i = 0; i < results.size(); ++i) {
        const Plan& plan = waves[w][i];
        std::string problem;
        const std::string outcome = Outcome(plan, results[i], &problem);
        log += "      " + Describe(plan) + ": " + outcome + "\n";
        if (!problem.empty()) problems.Add(Describe(plan) + ": " + problem);
        tally.Count(plan, results[i]);
      }
    }
    for (const RunKind& kind : kKinds) {
      const RunResult result = RunBinary(OptionsFor(kind, top));
      if (result.status != 0 || !result.out.empty() || !result.err.empty()) {
        problems.Add(std::string("then ") + kind.label + " ended with status " +
                     std::to_string(result.status) + ", signal " + std::to_string(result.signal) +
                     ": " + Message(result.out) + result.err);
      }
    }
    CheckTree(top, expected, inodes, problems);
    std::error_code ignored;
    std::filesystem::remove_all(top, ignored);
    if (!problems.Empty()) {
      ++rounds_failed;
      failed_rounds += "  round " + std::to_string(round) + ", seed " + std::to_string(seed) +
                       ", runs at once:\n" + log + "  went wrong:\n" + problems.Text();
    }
  }

  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << rounds << " rounds from seed " << first_seed << ": " << tally.runs
            << " runs among others, " << tally.kills << " of them killed (" << tally.kills_at_calls
            << " at a call), " << tally.failures << " failed with a report; one run alone took "
            << one_run.count() << " us, all " << seconds << " s" << (mounted_ ? " (tmpfs)" : "")
            << "\n";
  EXPECT_EQ(rounds_failed, 0) << rounds_failed << " of " << rounds << " rounds went wrong:\n"
                              << failed_rounds;
}

}  // namespace
}  // namespace testing_support
