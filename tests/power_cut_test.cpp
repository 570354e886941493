// Power cuts in the middle of a run. A run of the command is recorded by
// strace and replayed onto a modelled disk (tests/modelled_disk.h), which
// after each recorded call gives the states that a power cut there could
// leave, under two orders in which metadata may reach the disk. Each state
// is written out as a real tree and the command is run there once, as it
// would be once the machine is back: every source must then hold its old
// bytes or its new ones, its second name the same file, and no journal
// may be left that could put old bytes back later. The model is told in
// doc/crashes.md, under "Power cuts, modelled".

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "tests/modelled_disk.h"
#include "tests/mount_namespace.h"
#include "tests/report_match.h"
#include "tests/run_binary.h"
#include "tests/strace_record.h"
#include "tests/syscall_trace.h"
#include "tests/target.h"
#include "tests/temp_dir.h"

namespace testing_support {
namespace {

const char kMarkers[] = "%<*private>\n%</private>\n";
const char kJournalPrefix[] = ".texsnip-journal-";

// A small file in CR LF already, whose marked lines go: it shrinks.
std::string Small() { return "keep\r\n%<*private>\r\nsecret\r\n%</private>\r\ntail\r\n"; }

// Two blocks of LF lines, which their CR LF take into a third.
std::string Growing() {
  std::string text;
  for (int i = 0; text.size() < 7600; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

// Three blocks of CR LF lines, most of them marked lines that go, leaving
// one block.
std::string Shrinking() {
  std::string text;
  for (int i = 0; text.size() < 2000; ++i) text += "head " + std::to_string(i) + "\r\n";
  text += "%<*private>\r\n";
  for (int i = 0; text.size() < 7000; ++i) text += "secret " + std::to_string(i) + "\r\n";
  text += "%</private>\r\n";
  for (int i = 0; text.size() < 9000; ++i) text += "tail " + std::to_string(i) + "\r\n";
  return text;
}

// 2.5 MiB: the journal streams it in several steps of 1 MiB, and holds it
// twice.
std::string Large() {
  std::string text;
  for (int i = 0; text.size() < 1300 * 1024; ++i) text += "line " + std::to_string(i) + "\r\n";
  text += "%<*private>\r\ndropped\r\n%</private>\r\n";
  while (text.size() < 2560 * 1024) text += "more " + std::to_string(text.size()) + "\r\n";
  return text;
}

struct Source {
  std::string name;  // in the working directory, w
  std::string old_bytes;
  std::string second_name;  // of a hard link to it in the other directory, p; "" for none
  std::map<std::string, std::string> xattrs;
};

struct Recording {
  const char* label;
  std::vector<Source> sources;
  std::vector<std::string> injections;  // strace's faults in the recorded run
  std::vector<std::string> crash;       // those of a run killed before it, if any
  // At most this many states of a crash point are sampled under each
  // order, besides the mixed ones, where there are too many for all.
  std::size_t cap = 256;
};

// The states of a crash point, under each order, when there are no more
// than this many; a sample of them otherwise, with this many drawn at
// random besides its corners.
constexpr std::size_t kEnumerateAll = 1024;
constexpr std::size_t kMixed = 32;

// The recorded root and each copy have names of the same length, so that
// a journal's path can be made the copy's in place.
const char kRecordedRoot[] = "r000000";

std::string Hex(const std::string& bytes) {
  std::string out;
  char piece[5];
  for (const char c : bytes) {
    std::snprintf(piece, sizeof piece, "\\x%02x", static_cast<unsigned char>(c));
    out += piece;
  }
  return out;
}

enum class Holds { kOld, kNew, kNeither, kMissing };

Holds HoldsOf(const std::string& path, const std::string& old_bytes, const std::string& new_bytes) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Holds::kMissing;
  const std::string bytes = ReadFile(path);
  if (bytes == new_bytes) return Holds::kNew;
  return bytes == old_bytes ? Holds::kOld : Holds::kNeither;
}

bool Contains(const std::string& haystack, const std::string& needle) {
  if (needle.empty()) return true;
  return std::search(haystack.begin(), haystack.end(),
                     std::boyer_moore_horspool_searcher<std::string::const_iterator>(
                         needle.begin(), needle.end())) != haystack.end();
}

std::vector<std::string> JournalsIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(kJournalPrefix, 0) == 0) names.push_back(name);
  }
  return names;
}

// What the command printed, on one line of a report.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return text;
}

unsigned Workers() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int count = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 2;
  return static_cast<unsigned>(std::max(2, count));
}

// The strace that records a run: every call but the pure reads that move
// no offset, every string whole and in hexadecimal, each descriptor with
// its path.
std::vector<std::string> RecordingWrap(const std::string& trace,
                                       const std::vector<std::string>& injections) {
  std::vector<std::string> wrap = {"strace", "-f", "-qq", "-y", "-xx", "-s", "67108864"};
  for (const char* option :
       {"abbrev=none", "trace=!pread64,preadv,preadv2,brk,munmap,mprotect,madvise"}) {
    wrap.push_back("-e");
    wrap.push_back(option);
  }
  wrap.push_back("-o");
  wrap.push_back(trace);
  for (const std::string& inject : injections) {
    wrap.push_back("-e");
    wrap.push_back("inject=" + inject);
  }
  return wrap;
}

// The kinds of state that are told apart in a failure's report, by what
// the power cut left of a journal.
enum class Kind { kOther, kNoHeader, kLostBlock };

struct StateResult {
  std::string problems;  // empty when the state passed
  Kind kind = Kind::kOther;
};

class PowerCutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string windows = WindowsSkipReasonOfThisTest();
    if (!windows.empty()) GTEST_SKIP() << "not against texsnip.exe: " << windows;
    if (!StraceWorks()) GTEST_SKIP() << "strace is not installed or cannot trace here";
    // A private tmpfs spares the disk the thousands of trees written out.
    mounted_ = MountPrivateTmpfs(scratch_.path(), "1g");
  }
  void TearDown() override {
    if (mounted_) umount2(scratch_.path().c_str(), MNT_DETACH);
  }

  RunOptions Options(const std::string& cwd) const {
    RunOptions options;
    options.cwd = cwd;
    options.args = {"notes.txt"};
    return options;
  }

  // Runs the command once in the tree written out at `root`, and holds
  // what it left against the old and new bytes of each source.
  StateResult Judge(const std::string& root, const Recording& recording) const {
    StateResult verdict;
    std::ostringstream problems;
    const std::string cwd = root + "/w";
    // What the power cut left of each journal, and the kinds of the
    // problems that name one: a state is of a journal's kind when each of
    // its problems names a journal of that kind.
    std::map<std::string, JournalShape> shapes;
    for (const std::string& name : JournalsIn(cwd)) {
      shapes[name] = ShapeOfJournal(ReadFile(cwd + "/" + name));
    }
    std::set<Kind> kinds;
    const auto about = [&](const std::string& journal) {
      const auto found = shapes.find(journal);
      const JournalShape shape = found == shapes.end() ? JournalShape::kWhole : found->second;
      kinds.insert(shape == JournalShape::kNoHeader    ? Kind::kNoHeader
                   : shape == JournalShape::kLostBlock ? Kind::kLostBlock
                                                       : Kind::kOther);
      return "  ";
    };
    const auto plain = [&] {
      kinds.insert(Kind::kOther);
      return "  ";
    };
    // A source with a second name in p/ is first reached from there, as a
    // run in that directory would reach it, which knows of w/'s journals
    // only through the file's mark: it must finish what the cut left, or
    // stop, and never sweep a file half rewritten.
    if (std::any_of(recording.sources.begin(), recording.sources.end(),
                    [](const Source& source) { return !source.second_name.empty(); })) {
      RunOptions through_p = Options(root + "/p");
      through_p.args = {"../w/notes.txt"};
      const RunResult first = RunBinary(through_p);
      if (first.signal != 0) problems << plain() << "the run in p/ ended by a signal\n";
      for (std::size_t i = 0; first.status == 0 && i < recording.sources.size(); ++i) {
        const Source& source = recording.sources[i];
        if (source.second_name.empty()) continue;
        if (HoldsOf(root + "/p/" + source.second_name, source.old_bytes, new_bytes_[i]) !=
            Holds::kNew) {
          problems << plain() << "p/" << source.second_name
                   << " holds other than its new bytes after the run in p/ succeeded\n";
        }
      }
    }
    const RunResult result = RunBinary(Options(cwd));
    std::vector<Holds> holds;
    for (std::size_t i = 0; i < recording.sources.size(); ++i) {
      const Source& source = recording.sources[i];
      const std::string path = cwd + "/" + source.name;
      holds.push_back(HoldsOf(path, source.old_bytes, new_bytes_[i]));
      if (holds.back() == Holds::kMissing) {
        problems << plain() << source.name << " is gone\n";
        continue;
      }
      struct stat st;
      if (stat(path.c_str(), &st) == 0 && (st.st_mode & 07777) != modes_[i]) {
        problems << plain() << source.name << " has mode " << std::oct << (st.st_mode & 07777)
                 << std::dec << "\n";
      }
      for (const auto& [key, value] : source.xattrs) {
        char got[256];
        const ssize_t size = getxattr(path.c_str(), key.c_str(), got, sizeof got);
        if (size < 0 || std::string(got, static_cast<std::size_t>(size)) != value) {
          problems << plain() << source.name << " lost its attribute " << key << "\n";
        }
      }
      if (!source.second_name.empty()) {
        struct stat second;
        if (stat((root + "/p/" + source.second_name).c_str(), &second) != 0 ||
            second.st_ino != st.st_ino) {
          problems << plain() << source.name << " and p/" << source.second_name
                   << " are no longer one file\n";
        }
      }
    }
    const auto journal_holds_old = [&](const std::string& journal, std::size_t i) {
      return Contains(journal, recording.sources[i].old_bytes);
    };
    const std::string journal_error = "Cannot finish journal ";
    const std::size_t named = result.out.find(journal_error);
    if (result.status == 0) {
      if (!result.out.empty() || !result.err.empty()) {
        problems << plain() << "succeeded, but printed: " << OneLine(result.out + result.err)
                 << "\n";
      }
      for (std::size_t i = 0; i < holds.size(); ++i) {
        if (holds[i] == Holds::kOld || holds[i] == Holds::kNeither) {
          problems << plain() << recording.sources[i].name << " holds "
                   << (holds[i] == Holds::kOld ? "its old bytes"
                                               : "neither its old nor its new bytes")
                   << " after a run that succeeded\n";
        }
      }
      // A journal left behind could put old bytes back later; even one
      // that never can still holds what the user had the run remove.
      for (const std::string& name : JournalsIn(cwd)) {
        const std::string journal = ReadFile(cwd + "/" + name);
        bool whole = false;
        for (std::size_t i = 0; i < holds.size(); ++i) {
          if (journal_holds_old(journal, i)) {
            whole = true;
            problems << about(name) << name << " is left holding the old bytes of "
                     << recording.sources[i].name << "\n";
          }
        }
        const std::size_t data = static_cast<std::size_t>(
            std::count_if(journal.begin(), journal.end(), [](char c) { return c != '\0'; }));
        if (!whole && data > 0) {
          problems << about(name) << name << " is left holding " << data
                   << " bytes that are not zeros\n";
        }
      }
    } else if (result.status == 1 && IsAnyReport(result.out, ModuleName()) &&
               named != std::string::npos && result.err.empty()) {
      // The run stops at a journal it cannot finish, which the user then
      // mends by hand: only where the journal still holds the old bytes of
      // the file that the crash left half written.
      std::string name = result.out.substr(named + journal_error.size());
      name = name.substr(0, name.find_first_of(":\r\n"));
      if (!name.empty() && name.back() == '.') name.pop_back();
      std::string journal;
      struct stat st;
      if (lstat((cwd + "/" + name).c_str(), &st) == 0) journal = ReadFile(cwd + "/" + name);
      bool holds_some = false;
      for (std::size_t i = 0; i < holds.size(); ++i) {
        const bool holds_this = !journal.empty() && journal_holds_old(journal, i);
        holds_some = holds_some || holds_this;
        if (holds[i] == Holds::kNeither && !holds_this) {
          problems << about(name) << "stopped at " << name
                   << ", which does not hold the old bytes of the "
                   << "half-written " << recording.sources[i].name << "\n";
        }
      }
      if (!holds_some) {
        problems << about(name) << "stopped at " << name
                 << ", which holds the whole old bytes of no source\n";
      }
    } else {
      problems << plain() << "status " << result.status << ", signal " << result.signal
               << "; standard output: " << OneLine(result.out)
               << "; standard error: " << OneLine(result.err) << "\n";
    }
    verdict.problems = problems.str();
    if (kinds.size() == 1) verdict.kind = *kinds.begin();
    return verdict;
  }

  void Check(const Recording& recording) {
    const auto start = std::chrono::steady_clock::now();
    const std::string root = scratch_ / kRecordedRoot;
    const std::string cwd = root + "/w";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(cwd.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/p").c_str(), 0755), 0);
    WriteFile(cwd + "/notes.txt", kMarkers);
    for (const Source& source : recording.sources) {
      const std::string path = cwd + "/" + source.name;
      WriteFile(path, source.old_bytes);
      for (const auto& [key, value] : source.xattrs) {
        ASSERT_EQ(setxattr(path.c_str(), key.c_str(), value.data(), value.size(), 0), 0)
            << "this file system takes no user attributes";
      }
      if (!source.second_name.empty()) {
        ASSERT_EQ(link(path.c_str(), (root + "/p/" + source.second_name).c_str()), 0);
      }
      struct stat st;
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      modes_.push_back(st.st_mode & 07777);
    }
    if (!recording.crash.empty()) {
      RunOptions killed = Options(cwd);
      killed.wrap = StraceWrap(recording.crash);
      const RunResult result = RunBinary(killed);
      ASSERT_TRUE(result.signal == SIGKILL || result.status == 128 + SIGKILL)
          << "status " << result.status << ": " << result.out << result.err;
      ASSERT_FALSE(JournalsIn(cwd).empty()) << "the kill left no journal";
      bool half_written = false;
      for (const Source& source : recording.sources) {
        const std::string bytes = ReadFile(cwd + "/" + source.name);
        half_written = half_written || bytes != source.old_bytes;
      }
      ASSERT_TRUE(half_written) << "the kill came before any file changed";
    }

    ModelledDisk disk;
    std::string why;
    ASSERT_TRUE(disk.Scan(root, cwd, &why)) << why;
    const std::string trace = scratch_ / "trace";
    RunOptions recorded = Options(cwd);
    recorded.wrap = RecordingWrap(trace, recording.injections);
    const RunResult result = RunBinary(recorded);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    ASSERT_EQ(result.out + result.err, "");
    for (const Source& source : recording.sources) {
      new_bytes_.push_back(ReadFile(cwd + "/" + source.name));
      ASSERT_NE(new_bytes_.back(), source.old_bytes) << source.name << " was not rewritten";
    }
    std::vector<RecordedCall> calls;
    ASSERT_TRUE(ReadRecordedCalls(trace, &calls, &why)) << why;
    unlink(trace.c_str());

    // The replay alone first: with nothing lost, the model must end as
    // the run left the tree, or the states below would be another run's.
    {
      ModelledDisk replayed = disk;
      for (const RecordedCall& call : calls) {
        bool changed = false;
        ASSERT_TRUE(replayed.Apply(call, &changed, &why)) << why;
      }
      const std::string difference = replayed.CompareWithTree();
      ASSERT_EQ(difference, "") << "the replay does not end as the run did";
    }

    const unsigned workers = Workers();
    std::set<std::uint64_t> tried;
    std::map<MetadataOrder, std::size_t> sampled;
    std::map<MetadataOrder, std::size_t> run;
    // The states that went wrong, by kind, each with the crash point it
    // came from, so that they are shown in the run's order.
    std::map<Kind, std::vector<std::pair<std::size_t, std::string>>> failures;
    const std::string real_root = std::filesystem::canonical(root).string();
    std::size_t points = 0;
    std::atomic<unsigned> next_copy{1};
    const auto crash_at = [&](std::size_t index, const std::string& after) {
      ++points;
      struct Job {
        const ModelledDisk::Space* space;
        CrashState state;
      };
      std::vector<ModelledDisk::Space> spaces;
      for (const MetadataOrder order : {MetadataOrder::kOneLog, MetadataOrder::kLogPerObject}) {
        spaces.push_back(disk.Crashes(order));
      }
      std::vector<Job> jobs;
      for (const ModelledDisk::Space& space : spaces) {
        // Drawn from the crash point's place among those of the run, which
        // stays where the number of calls the C library makes does not.
        const std::uint64_t seed = std::hash<std::string>()(recording.label) ^ (points * 1000003u) ^
                                   static_cast<std::uint64_t>(space.order);
        for (const CrashState& state :
             ModelledDisk::Sample(space, kEnumerateAll, recording.cap, kMixed, seed)) {
          ++sampled[space.order];
          std::uint64_t fingerprint = 0;
          if (!disk.Fingerprint(space, state, &fingerprint)) continue;
          if (!tried.insert(fingerprint).second) continue;
          ++run[space.order];
          jobs.push_back({&space, state});
        }
      }
      std::atomic<std::size_t> next{0};
      std::mutex mutex;
      const auto work = [&] {
        for (std::size_t i = next++; i < jobs.size(); i = next++) {
          char name[16];
          std::snprintf(name, sizeof name, "s%06u", next_copy++ % 1000000);
          const std::string copy = scratch_ / name;
          std::string problem;
          StateResult verdict;
          if (!disk.WriteOut(*jobs[i].space, jobs[i].state, copy, &problem)) {
            verdict.problems = "  cannot write the state out: " + problem + "\n";
          } else {
            verdict = Judge(copy, recording);
          }
          std::error_code ignored;
          std::filesystem::remove_all(copy, ignored);
          if (verdict.problems.empty()) continue;
          const std::string text = "after call " + std::to_string(index) + ", " + after + ", " +
                                   OrderName(jobs[i].space->order) + ":\n" +
                                   disk.Describe(*jobs[i].space, jobs[i].state) + verdict.problems;
          const std::lock_guard<std::mutex> lock(mutex);
          failures[verdict.kind].push_back({index, text});
        }
      };
      std::vector<std::thread> threads;
      for (unsigned i = 0; i < workers; ++i) threads.emplace_back(work);
      for (std::thread& thread : threads) thread.join();
    };

    crash_at(0, "before the first call");
    for (std::size_t i = 0; i < calls.size() && !HasFatalFailure(); ++i) {
      bool changed = false;
      ASSERT_TRUE(disk.Apply(calls[i], &changed, &why)) << why;
      if (changed) crash_at(i + 1, Shown(calls[i], real_root));
    }

    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::size_t total = run[MetadataOrder::kOneLog] + run[MetadataOrder::kLogPerObject];
    std::cout << recording.label << ": " << calls.size() << " calls, " << points
              << " crash points; " << OrderName(MetadataOrder::kOneLog) << " "
              << sampled[MetadataOrder::kOneLog] << " states sampled, "
              << run[MetadataOrder::kOneLog] << " run; " << OrderName(MetadataOrder::kLogPerObject)
              << " " << sampled[MetadataOrder::kLogPerObject] << " sampled, "
              << run[MetadataOrder::kLogPerObject] << " more run; " << seconds << " s on "
              << workers << " workers" << (mounted_ ? " (tmpfs)" : "") << "\n";
    RecordProperty("states", static_cast<int>(total));
    const auto shown = [&failures, total](Kind kind, const char* which) {
      std::vector<std::pair<std::size_t, std::string>>& list = failures[kind];
      std::sort(list.begin(), list.end());
      std::string text = std::to_string(list.size()) + " of " + std::to_string(total) + " states" +
                         which + " went wrong:";
      for (std::size_t i = 0; i < list.size() && i < 30; ++i) text += "\n" + list[i].second;
      return text;
    };
    EXPECT_TRUE(failures[Kind::kOther].empty()) << shown(Kind::kOther, "");
    // Where the power cut left a journal whose first block was lost while
    // its size reached the disk, it starts with zeros; where it left one
    // sealed and of its full size but with a block of its body lost, its
    // checksum fails. Each is told apart from the others.
    EXPECT_TRUE(failures[Kind::kNoHeader].empty())
        << shown(Kind::kNoHeader, " with a journal whose first block was lost");
    EXPECT_TRUE(failures[Kind::kLostBlock].empty())
        << shown(Kind::kLostBlock, " with a journal sealed, but for a block of its body lost,");
  }

  TempDir scratch_;
  bool mounted_ = false;
  std::vector<unsigned> modes_;
  std::vector<std::string> new_bytes_;
};

TEST_F(PowerCutTest, RenamesOfSeveralFilesInOneDirectory) {
  Check({"renames",
         {{"a.tex", Small(), "", {{"user.note", "kept"}}},
          {"b.tex", Growing(), "", {}},
          {"c.tex", Shrinking(), "", {}}},
         {},
         {}});
}

TEST_F(PowerCutTest, RewriteInPlaceThatGrowsPastABlock) {
  Check({"in place, growing", {{"h.tex", Growing(), "h-link.tex", {}}}, {}, {}});
}

TEST_F(PowerCutTest, RewriteInPlaceThatShrinks) {
  Check({"in place, shrinking", {{"h.tex", Shrinking(), "h-link.tex", {}}}, {}, {}});
}

// The journal holds the file twice, in steps of 1 MiB, and the overwrite
// takes three: the sample of its blocks is smaller, each tree being large.
TEST_F(PowerCutTest, RewriteInPlaceOfSeveralJournalSteps) {
  Check({"in place, 2.5 MiB", {{"h.tex", Large(), "h-link.tex", {}}}, {}, {}, 32});
}

TEST_F(PowerCutTest, RenamesRefusedRewriteInPlace) {
  Check({"renames refused",
         {{"a.tex", Small(), "", {}}, {"b.tex", Growing(), "", {}}},
         {"rename:error=EXDEV"},
         {}});
}

TEST_F(PowerCutTest, DirectoryOfRenamedAndHardLinkedFiles) {
  Check({"renamed and linked",
         {{"a.tex", Small(), "", {}},
          {"h.tex", Shrinking(), "h-link.tex", {}},
          {"z.tex", Growing(), "", {}}},
         {},
         {}});
}

// A kill between the overwrite and the truncate leaves the file half
// written and its journal whole; the run recorded is the one that puts
// the old bytes back and rewrites the file again.
TEST_F(PowerCutTest, RecoveryOfARunKilledInTheOverwrite) {
  Check({"recovery",
         {{"a.tex", Small(), "", {}}, {"h.tex", Shrinking(), "h-link.tex", {}}},
         {},
         {"ftruncate:signal=KILL:when=1"}});
}

// The replay refuses what it cannot follow, so that a call the model does
// not know can never leave its effect out of the states unseen.
class ModelledDiskTest : public ::testing::Test {
 protected:
  // A file's bytes, mode and the names of its extended attributes.
  using Outcome = std::tuple<std::string, unsigned, std::string>;

  void SetUp() override {
    root_ = dir_ / "t000";
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    WriteFile(root_ + "/a.tex", "xxxxxxxxxx");
    ASSERT_TRUE(disk_.Scan(root_, root_, &why_)) << why_;
  }
  // Applies `line`, with {root} standing for the tree's path, {a} for its
  // file's and {t} for a temporary's beside it, as strace escapes them.
  bool Apply(std::string line) {
    const std::string root = Hex(root_);
    for (const auto& [mark, value] : {std::make_pair(std::string("{root}"), root),
                                      std::make_pair(std::string("{a}"), root + Hex("/a.tex")),
                                      std::make_pair(std::string("{t}"), root + Hex("/.t"))}) {
      for (std::size_t at = line.find(mark); at != std::string::npos; at = line.find(mark)) {
        line.replace(at, mark.size(), value);
      }
    }
    RecordedCall call;
    if (!SplitRecordedLine("100 " + line, &call)) {
      why_ = "cannot split " + line;
      return false;
    }
    bool changed = false;
    return disk_.Apply(call, &changed, &why_);
  }
  // Every tree a power cut may leave now, under `order`: a.tex's bytes,
  // mode and extended attributes, "gone" where it has no name.
  std::set<Outcome> Outcomes(MetadataOrder order) {
    std::set<Outcome> outcomes;
    const ModelledDisk::Space space = disk_.Crashes(order);
    int copy = 0;
    for (const CrashState& state : ModelledDisk::Sample(space, 1 << 20, 0, 0, 0)) {
      char name[16];
      // A copy's root is as long as the scanned one.
      std::snprintf(name, sizeof name, "c%03d", copy++ % 1000);
      const std::string out = dir_ / name;
      if (!disk_.WriteOut(space, state, out, &why_)) continue;
      struct stat st;
      const std::string path = out + "/a.tex";
      if (stat(path.c_str(), &st) != 0) {
        outcomes.insert({"gone", 0, ""});
      } else {
        char names[256];
        const ssize_t size = listxattr(path.c_str(), names, sizeof names);
        std::string attributes;
        for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
          attributes += std::string(names + at) + ";";
        }
        outcomes.insert({ReadFile(path), static_cast<unsigned>(st.st_mode & 07777), attributes});
      }
      std::filesystem::remove_all(out);
    }
    return outcomes;
  }

  TempDir dir_;
  std::string root_;
  ModelledDisk disk_;
  std::string why_;
};

TEST_F(ModelledDiskTest, CallsItCannotFollowOnTheTreeFailTheReplay) {
  const struct {
    const char* what;
    std::vector<std::string> lines;  // the last is the one judged
    bool followed;
  } cases[] = {
      {"a write to an open file",
       {"openat(AT_FDCWD<{root}>, \"{a}\", O_RDWR) = 3<{a}>", "write(3<{a}>, \"\\x79\", 1) = 1"},
       true},
      {"a write cut short by strace",
       {"openat(AT_FDCWD<{root}>, \"{a}\", O_RDWR) = 3<{a}>", "write(3<{a}>, \"\\x79\"..., 2) = 2"},
       false},
      {"a write to a descriptor never seen opened", {"write(7<{a}>, \"\\x79\", 1) = 1"}, false},
      {"a write to standard output", {"write(1<\\x70\\x69\\x70\\x65>, \"\\x79\", 1) = 1"}, true},
      {"space allocated in a file",
       {"openat(AT_FDCWD<{root}>, \"{a}\", O_RDWR) = 3<{a}>", "fallocate(3<{a}>, 0, 0, 4096) = 0"},
       false},
      {"space allocated elsewhere", {"fallocate(5<\\x2f\\x78>, 0, 0, 4096) = 0"}, true},
      {"a gathered write",
       {"openat(AT_FDCWD<{root}>, \"{a}\", O_RDWR) = 3<{a}>",
        "writev(3<{a}>, [{iov_base=\"\\x79\", iov_len=1}], 1) = 1"},
       false},
      {"a file mapped to be written",
       {"openat(AT_FDCWD<{root}>, \"{a}\", O_RDWR) = 3<{a}>",
        "mmap(NULL, 4096, PROT_READ|PROT_WRITE, MAP_SHARED, 3<{a}>, 0) = 0x7f0000000000"},
       false},
      {"names exchanged",
       {"renameat2(AT_FDCWD<{root}>, \"\\x61\", AT_FDCWD<{root}>, \"\\x62\", "
        "RENAME_EXCHANGE) = 0"},
       false},
      {"times set by name",
       {"utimensat(AT_FDCWD<{root}>, \"\\x61\\x2e\\x74\\x65\\x78\", NULL, 0) = 0"},
       false},
      {"a file without a name",
       {"openat(AT_FDCWD<{root}>, \"{root}\", O_RDWR|O_TMPFILE, 0600) = 3<{root}>"},
       false},
      {"another process", {"clone(child_stack=NULL, flags=SIGCHLD) = 200"}, false},
      {"inode flags set",
       {"openat(AT_FDCWD<{root}>, \"{a}\", O_RDONLY) = 3<{a}>",
        "ioctl(3<{a}>, FS_IOC_SETFLAGS, [FS_NOATIME_FL]) = 0"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ModelledDisk fresh;
    ASSERT_TRUE(fresh.Scan(root_, root_, &why_)) << why_;
    disk_ = fresh;
    for (std::size_t i = 0; i + 1 < c.lines.size(); ++i) ASSERT_TRUE(Apply(c.lines[i])) << why_;
    EXPECT_EQ(Apply(c.lines.back()), c.followed) << why_;
  }
}

// A string as strace writes it with -xx.
std::string Quoted(const std::string& bytes) { return "\"" + Hex(bytes) + "\""; }

// What the model lets a power cut leave, for the few orders of calls that
// the command's protocols rest on: a temporary .t made, written and
// renamed over a.tex, flushed or not, and a.tex itself changed.
TEST_F(ModelledDiskTest, WhatAPowerCutMayLeave) {
  const std::string old_bytes = "xxxxxxxxxx";
  const std::string grown(5000, 'y');
  const std::string make =
      "openat(AT_FDCWD<{root}>, " + Quoted(".t") + ", O_RDWR|O_CREAT|O_EXCL, 0600) = 3<{t}>";
  const std::string chmod = "fchmod(3<{t}>, 0644) = 0";
  const std::string write = "write(3<{t}>, " + Quoted("new") + ", 3) = 3";
  const std::string rename = "rename(" + Quoted(".t") + ", " + Quoted("a.tex") + ") = 0";
  const std::string open_directory =
      "openat(AT_FDCWD<{root}>, " + Quoted(".") + ", O_RDONLY|O_DIRECTORY) = 4<{root}>";
  const std::string open_a = "openat(AT_FDCWD<{root}>, " + Quoted("a.tex") + ", O_RDWR) = 5<{a}>";
  const std::string mark =
      "fsetxattr(5<{a}>, " + Quoted("user.mark") + ", " + Quoted("1") + ", 1, 0) = 0";
  const struct {
    const char* what;
    std::vector<std::string> lines;
    MetadataOrder order;
    std::vector<Outcome> possible;
    std::vector<Outcome> impossible;
  } cases[] = {
      {"a rename before its file is flushed may land with the data lost",
       {make, chmod, write, rename},
       MetadataOrder::kOneLog,
       {{old_bytes, 0644, ""}, {"new", 0644, ""}, {"", 0644, ""}, {std::string(3, '\0'), 0644, ""}},
       {}},
      {"a flush of the file system before the rename keeps the data",
       {make, chmod, write, "syncfs(3<{t}>) = 0", rename},
       MetadataOrder::kLogPerObject,
       {{old_bytes, 0644, ""}, {"new", 0644, ""}},
       {{"", 0644, ""}, {std::string(3, '\0'), 0644, ""}, {"new", 0600, ""}}},
      {"a data flush leaves the mode behind in a log per object",
       {make, chmod, write, "fdatasync(3<{t}>) = 0", rename, open_directory,
        "fsync(4<{root}>) = 0"},
       MetadataOrder::kLogPerObject,
       {{"new", 0644, ""}, {"new", 0600, ""}},
       {{old_bytes, 0644, ""}}},
      {"a data flush keeps the mode in one log, with the rename it comes before",
       {make, chmod, write, "fdatasync(3<{t}>) = 0", rename, open_directory,
        "fsync(4<{root}>) = 0"},
       MetadataOrder::kOneLog,
       {{"new", 0644, ""}},
       {{"new", 0600, ""}, {old_bytes, 0644, ""}}},
      {"an attribute set is lost after a data flush",
       {open_a, mark, "fdatasync(5<{a}>) = 0"},
       MetadataOrder::kLogPerObject,
       {{old_bytes, 0644, ""}, {old_bytes, 0644, "user.mark;"}},
       {}},
      {"an attribute set is kept by a flush of the file",
       {open_a, mark, "fsync(5<{a}>) = 0"},
       MetadataOrder::kLogPerObject,
       {{old_bytes, 0644, "user.mark;"}},
       {{old_bytes, 0644, ""}}},
      {"an overwrite that grows the file may reach the disk as its size alone",
       {open_a, "pwrite64(5<{a}>, " + Quoted(grown) + ", 5000, 0) = 5000"},
       MetadataOrder::kOneLog,
       {{old_bytes, 0644, ""},
        {grown, 0644, ""},
        {old_bytes + std::string(4990, '\0'), 0644, ""},
        {grown.substr(0, 10), 0644, ""}},
       {}},
      {"a removal not flushed may be undone",
       {"unlink(" + Quoted("a.tex") + ") = 0"},
       MetadataOrder::kLogPerObject,
       {{old_bytes, 0644, ""}, {"gone", 0, ""}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ModelledDisk fresh;
    ASSERT_TRUE(fresh.Scan(root_, root_, &why_)) << why_;
    disk_ = fresh;
    for (const std::string& line : c.lines) ASSERT_TRUE(Apply(line)) << why_;
    const std::set<Outcome> outcomes = Outcomes(c.order);
    const auto shown = [](const Outcome& outcome) {
      std::ostringstream text;
      text << std::get<0>(outcome).size() << " bytes, mode " << std::oct << std::get<1>(outcome)
           << ", attributes " << std::get<2>(outcome);
      return text.str();
    };
    for (const Outcome& outcome : c.possible) {
      EXPECT_EQ(outcomes.count(outcome), 1u) << "never " << shown(outcome);
    }
    for (const Outcome& outcome : c.impossible) {
      EXPECT_EQ(outcomes.count(outcome), 0u) << "once " << shown(outcome);
    }
  }
}

}  // namespace
}  // namespace testing_support
