// The process entry point: runs the command and turns a failure into the
// report and status 1.

#include "command/command_line.h"
#include "command/failure_report.h"
#include "command/run.h"
#include "platform/platform.h"
#include "textlines/errors.h"

int main(int argc, char** argv) {
  platform::PrepareProcess();
  try {
    return command::Run(platform::CommandLineArguments(argc, argv, command::SplitCommandLine));
  } catch (const textlines::Error& error) {
    command::ReportFailure(error, platform::ExecutableName(argc > 0 ? argv[0] : nullptr));
    return 1;
  }
}
