#include "tests/syscall_trace.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>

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

namespace {

// What strace writes once the stop it injected has taken hold.
constexpr char kStoppedLine[] = "--- stopped by SIGSTOP ---";

// The process that strace's line for the stop names, 0 before that line.
int StoppedProcess(const std::string& trace_file) {
  std::ifstream in(trace_file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(kStoppedLine) == std::string::npos) continue;
    std::istringstream fields(line);
    int pid = 0;
    fields >> pid;
    return pid;
  }
  return 0;
}

}  // namespace

bool ChildEnded(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  // The state follows the command's name, which is in parentheses and may
  // hold any character.
  const std::string::size_type paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z' ||
         stat[paren + 2] == 'X';
}

HeldRun::HeldRun(RunOptions options, const std::string& stop_at, const std::string& trace_file)
    : trace_file_(trace_file), stopped_future_(stopped_.get_future()) {
  options.wrap = StraceWrap({stop_at + ":signal=STOP"});
  options.wrap[4] = trace_file;
  // strace runs while the command is stopped, so the watch on its trace
  // ends at the stop or when strace itself has ended.
  options.while_running = [this](int strace_pid) {
    for (;;) {
      if (const int pid = StoppedProcess(trace_file_)) {
        stopped_.set_value(pid);
        return;
      }
      if (ChildEnded(strace_pid)) {
        stopped_.set_value(0);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  thread_ = std::thread([this, options] { result_ = RunBinary(options); });
}

HeldRun::~HeldRun() {
  Finish();
  unlink(trace_file_.c_str());
}

bool HeldRun::WaitUntilHeld() {
  if (!waited_) {
    waited_ = true;
    pid_ = stopped_future_.get();
  }
  return pid_ != 0;
}

void HeldRun::Signal(int signal_number) {
  if (pid_ != 0) kill(pid_, signal_number);
}

void HeldRun::Release() {
  if (pid_ != 0) kill(pid_, SIGCONT);
  pid_ = 0;
}

RunResult HeldRun::Finish() {
  if (!finished_) {
    finished_ = true;
    WaitUntilHeld();
    Release();
    thread_.join();
  }
  return result_;
}

}  // namespace testing_support
