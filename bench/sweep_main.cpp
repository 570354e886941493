// The command with the number of rewrites per round of disk flushes given
// first on its command line, to measure what sharing the flushes saves:
//
//   texsnip_batch_bench 1 markers.txt     one flush round per file
//   texsnip_batch_bench 1024 markers.txt  as the command does

#include <cstdlib>

#include "command/command_line.h"
#include "command/run.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  platform::PrepareProcess();
  std::vector<std::string> args =
      platform::CommandLineArguments(argc, argv, command::SplitCommandLine);
  const std::size_t batch = static_cast<std::size_t>(std::atol(args[1].c_str()));
  args.erase(args.begin() + 1);
  return command::RunAndReport(args, argv[0], batch);
}
