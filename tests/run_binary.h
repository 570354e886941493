// Runs the built command in a child process, the way a user's shell would,
// and collects what it printed and how it ended.

#ifndef TEXSNIP_TESTS_RUN_BINARY_H_
#define TEXSNIP_TESTS_RUN_BINARY_H_

#include <functional>
#include <string>
#include <vector>

namespace testing_support {

enum class StdoutTarget {
  kCapture,     // collected into RunResult::out
  kDevFull,     // every write fails with "no space left"
  kClosedPipe,  // a pipe whose reader has gone
  kClosed,      // no standard output at all
};

struct RunOptions {
  std::string cwd;
  std::vector<std::string> args;  // after argument 0
  std::string program;            // defaults to the built command
  std::vector<std::string> wrap;  // a command that runs the program, e.g. strace
  StdoutTarget out = StdoutTarget::kCapture;
  bool unprivileged = false;     // run as nobody (uid and gid 65534)
  long address_space_limit = 0;  // RLIMIT_AS in bytes, 0 for none
  long file_size_limit = 0;      // RLIMIT_FSIZE in bytes, 0 for none
  long open_files_limit = 0;     // RLIMIT_NOFILE, 0 for none
  // Runs the program through Wine's loader when set, with the prefix given,
  // or for an unprivileged run the prefix of that user: Wine will not use a
  // prefix that another user owns.
  std::string wine_loader;
  std::string wine_prefix;
  std::string wine_user_prefix;
  // Called with the child's process id, on a thread of its own, while the
  // child runs; the run ends when both have.
  std::function<void(int pid)> while_running;
  // Called in the child before it closes the descriptors it inherited and
  // runs the program, so only with what is safe after a fork; false ends
  // the child as a failure of the harness, with errno as its reason.
  std::function<bool()> before_exec;
};

struct RunResult {
  int status = -1;  // exit status, -1 when killed by a signal
  int signal = 0;   // the signal that ended it, if any
  std::string out;
  std::string err;
  // Under Wine, the error lines of Wine's own (a "0024:err:" line, say),
  // taken out of `err`, which holds only what the command printed.
  std::string wine_log;
};

/// A process of a user of the test's choosing (`uid`, with the group of
/// the same number) that holds flock() with `operation` on a file or
/// directory until it goes: another user's, or a run of the command gone
/// astray. It is forked, takes the lock, says so through a pipe, and then
/// sleeps; the constructor waits for that word, however long the machine
/// takes. Only calls that are safe after a fork are made in the child, so
/// it may be made while other threads run.
class FlockHolder {
 public:
  FlockHolder(const std::string& path, unsigned uid, int operation);
  ~FlockHolder();
  FlockHolder(const FlockHolder&) = delete;
  FlockHolder& operator=(const FlockHolder&) = delete;

  /// True once the lock is held.
  bool held() const { return held_; }
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  bool held_ = false;
};

/// The path of the built command.
std::string BinaryPath();

RunResult RunBinary(const RunOptions& options);

/// Runs another program (found on PATH) in the root directory.
RunResult RunTool(const std::string& program, std::vector<std::string> args);

/// True when the process runs as root and can drop to another user.
bool CanDropPrivileges();

/// Gives the tree at `path` to the unprivileged user that `unprivileged`
/// runs as.
void GiveToNobody(const std::string& path);

/// True when the command was built with the address and undefined-behaviour
/// sanitizers, which reserve far more address space than any limit a test
/// can set.
bool Sanitized();

/// True when strace is installed and may trace processes here.
bool CanTrace();

}  // namespace testing_support

#endif  // TEXSNIP_TESTS_RUN_BINARY_H_
