// The command's main routine, apart from the process entry point so that it
// can be driven from tests.

#ifndef TEXSNIP_COMMAND_RUN_H_
#define TEXSNIP_COMMAND_RUN_H_

#include <string>
#include <vector>

namespace command {

/// Runs the command on `args` (argument 0 the program) and returns the exit
/// status of a run that did not fail. Failures are raised as
/// textlines::Error.
int Run(const std::vector<std::string>& args);

}  // namespace command

#endif  // TEXSNIP_COMMAND_RUN_H_
