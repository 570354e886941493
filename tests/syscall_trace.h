// The system calls a run of the command makes, as strace sees them, and
// strace's fault injection into them.

#ifndef TEXSNIP_TESTS_SYSCALL_TRACE_H_
#define TEXSNIP_TESTS_SYSCALL_TRACE_H_

#include <string>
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

}  // namespace testing_support

#endif  // TEXSNIP_TESTS_SYSCALL_TRACE_H_
