// The process entry point.

#include "command/command_line.h"
#include "command/run.h"
#include "platform/platform.h"

// Prepares the process before anything else, then exits with RunAndReport's status; without
// arguments, argv0 is null.
int main(int argc, char** argv) {
  platform::PrepareProcess();
  return command::RunAndReport(
      platform::CommandLineArguments(argc, argv, command::SplitCommandLine),
      argc > 0 ? argv[0] : nullptr);
}
