// The system calls a run of the command makes, as strace sees them, and
// strace's fault injection into them.

#ifndef TEXSNIP_TESTS_SYSCALL_TRACE_H_
#define TEXSNIP_TESTS_SYSCALL_TRACE_H_

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/run_binary.h"

namespace testing_support {

/// One call: its name and how many calls of that name the process had made
/// up to and including it, which is what strace's `when=` counts.
struct TracedCall {
  std::string name;
  int occurrence = 0;
  std::string line;  // as strace showed it
};

/// True when strace is installed and may trace a child here.
bool StraceWorks();

/// A wrapper that runs the program under strace with each of `injections`
/// (`rename:error=EXDEV`, say) and discards the trace.
std::vector<std::string> StraceWrap(const std::vector<std::string>& injections);

/// Runs `options` under strace with `injections` and returns the calls the
/// command made itself, from its first signal setting on: the loader's
/// calls before it are no part of the command. `trace_file` keeps the
/// trace for a reader of a failure.
std::vector<TracedCall> TraceCommandCalls(RunOptions options,
                                          const std::vector<std::string>& injections,
                                          const std::string& trace_file, RunResult* result);

/// True when process `pid`, a child of this one that nobody has waited for
/// yet, has ended: it stays a zombie until then, so its number cannot have
/// gone to another process.
bool ChildEnded(int pid);

/// A run of the command that strace stops right after one of its calls,
/// `stop_at` as strace's injection names it ("fsync:when=2"), so that a
/// test acts while the command stands at exactly that point, however
/// loaded the machine is, and lets it go on after.
class HeldRun {
 public:
  /// Starts the run under strace, which writes its trace to `trace_file`.
  HeldRun(RunOptions options, const std::string& stop_at, const std::string& trace_file);
  /// Lets a run that is still held go on, and waits for it to end.
  ~HeldRun();
  HeldRun(const HeldRun&) = delete;
  HeldRun& operator=(const HeldRun&) = delete;

  /// Waits, for as long as it takes, until the command stands stopped at
  /// its call; false when it ended without reaching it.
  bool WaitUntilHeld();
  /// Sends `signal_number` to the held command, which takes it when it is
  /// let go on.
  void Signal(int signal_number);
  /// Lets the held command go on.
  void Release();
  /// Waits for the run to end, releasing it first if it is held.
  RunResult Finish();

 private:
  std::string trace_file_;
  std::promise<int> stopped_;  // the command's process id, 0 when it ended
  std::future<int> stopped_future_;
  int pid_ = 0;
  bool waited_ = false;
  bool finished_ = false;
  RunResult result_;
  std::thread thread_;
};

}  // namespace testing_support

#endif  // TEXSNIP_TESTS_SYSCALL_TRACE_H_
