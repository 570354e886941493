#include "tests/syscall_trace.h"

#include <fstream>
#include <map>

namespace testing_support {

bool StraceWorks() {
  static const bool works =
      RunTool("/bin/sh", {"-c", "command -v strace >/dev/null"}).status == 0 &&
      RunTool("strace", {"-o", "/dev/null", "true"}).status == 0;
  return works;
}

std::vector<std::string> StraceWrap(const std::vector<std::string>& injections) {
  std::vector<std::string> wrap = {"strace", "-f", "-qq", "-o", "/dev/null"};
  for (const std::string& inject : injections) {
    wrap.push_back("-e");
    wrap.push_back("inject=" + inject);
  }
  return wrap;
}

std::vector<TracedCall> TraceCommandCalls(RunOptions options,
                                          const std::vector<std::string>& injections,
                                          const std::string& trace_file, RunResult* result) {
  options.wrap = StraceWrap(injections);
  options.wrap[4] = trace_file;
  *result = RunBinary(options);
  std::ifstream in(trace_file);
  std::map<std::string, int> seen;
  std::vector<TracedCall> calls;
  bool started = false;
  std::string line;
  while (std::getline(in, line)) {
    // "PID name(arguments) = result"; exits and signals have no parenthesis.
    // strace pads the process number to a width of its own.
    const std::string::size_type start = line.find_first_not_of(' ', line.find(' '));
    const std::string::size_type paren = line.find('(');
    if (start == std::string::npos || paren == std::string::npos || paren < start) continue;
    const std::string name = line.substr(start, paren - start);
    if (name.empty() || name.find_first_of(" <+-") != std::string::npos) continue;
    const int occurrence = ++seen[name];
    // The command's first call of its own is the one that ignores SIGPIPE.
    if (!started && name == "rt_sigaction" && line.find("SIGPIPE") != std::string::npos) {
      started = true;
    }
    if (started) calls.push_back({name, occurrence, line});
  }
  return calls;
}

}  // namespace testing_support
