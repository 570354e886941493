// The command's main routine, apart from the process entry point so that it
// can be driven from tests.

#ifndef TEXSNIP_COMMAND_RUN_H_
#define TEXSNIP_COMMAND_RUN_H_

#include <cstddef>
#include <string>
#include <vector>

#include "rewrite/rewrite_batch.h"

namespace command {

/// The statuses of a run that did not fail, beside 0: a command line that
/// cannot be run, and a check that found a block left to remove.
inline constexpr int kUsageStatus = 2;
inline constexpr int kPrivateLeftStatus = 3;

/// Runs the command on `args` (argument 0 the program) and returns the exit
/// status of a run that did not fail. Failures are raised as
/// textlines::Error. `batch_files` is how many rewrites share one round of
/// disk flushes; only benchmarks change it.
int Run(const std::vector<std::string>& args,
        std::size_t batch_files = rewrite::RewriteBatch::kDefaultMaxFiles);

/// Run, with a failure turned into its report on standard output and status
/// 1; `argv0` names the executable when the system cannot.
int RunAndReport(const std::vector<std::string>& args, const char* argv0,
                 std::size_t batch_files = rewrite::RewriteBatch::kDefaultMaxFiles);

}  // namespace command

#endif  // TEXSNIP_COMMAND_RUN_H_
