// The system calls a run of the command makes, as strace sees them, and
// strace's fault injection into them.

#ifndef TEXSNIP_TESTS_SYSCALL_TRACE_H_
#define TEXSNIP_TESTS_SYSCALL_TRACE_H_

#include <atomic>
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
  /// With `then_hold`, a system call's number (SYS_newfstatat, say), the
  /// thread that made the stopped call, once let go on, waits at each of
  /// its calls of that number for as long as another thread of its process
  /// lives, while those other threads run. A thread started once the stop
  /// ends (one that runs the handler of a signal sent during the stop) thus
  /// does its work before the held thread gets past that call, however
  /// loaded the machine is; should it end without ending the process, the
  /// held thread goes on. The held thread still takes signals, and a call
  /// that one interrupts waits again when it is made again. `injections`
  /// are strace's other faults for the run (`rename:error=EXDEV`, say), so
  /// that the stop can come on a path that only a fault opens.
  HeldRun(RunOptions options, const std::string& stop_at, const std::string& trace_file,
          int then_hold = -1, const std::vector<std::string>& injections = {});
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
  /// The command's process id, once WaitUntilHeld has found it held.
  int pid() const { return pid_; }

 private:
  std::string trace_file_;
  std::promise<int> stopped_;  // the command's process id, 0 when it ended
  std::future<int> stopped_future_;
  int pid_ = 0;
  bool waited_ = false;
  bool finished_ = false;
  RunResult result_;
  std::thread thread_;
  // The thread held at `then_hold`, 0 while there is none to hold.
  std::atomic<int> hold_thread_{0};
  int hold_call_ = -1;
  std::thread answerer_;  // answers the calls of `then_hold`
};

}  // namespace testing_support

#endif  // TEXSNIP_TESTS_SYSCALL_TRACE_H_
