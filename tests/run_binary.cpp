#include "tests/run_binary.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

namespace testing_support {

namespace {

constexpr uid_t kNobody = 65534;

// Every harness failure starts with this, so that the parent can tell it
// from anything the command itself prints.
constexpr char kHarnessFailure[] = "test harness: ";
// The child's status after a harness failure, as a shell's for a command
// that cannot run.
constexpr int kHarnessStatus = 127;

// Ends the child with what it could not do and the system's reason, read
// from errno before anything else can change it.
[[noreturn]] void ChildFail(const std::string& what) {
  const std::string text = kHarnessFailure + what + ": " + std::strerror(errno) + "\n";
  (void)!write(2, text.data(), text.size());
  _exit(kHarnessStatus);
}

void SetLimit(int resource, long bytes) {
  if (bytes <= 0) return;
  const struct rlimit limit = {static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
  if (setrlimit(resource, &limit) != 0) {
    ChildFail("cannot set resource limit " + std::to_string(resource));
  }
}

// A copy of the built command that the unprivileged user can run. The build
// tree may lie where that user cannot go (a clone under /root, mode 700),
// so the copy sits in a directory of its own under /tmp, open to everyone
// for reading and running, and goes when the test process ends. It keeps
// the command's name, which its failure report prints.
class ReachableCopy {
 public:
  ReachableCopy() {
    std::string dir = "/tmp/texsnip-bin-XXXXXX";
    if (mkdtemp(&dir[0]) == nullptr) {
      error_ = "cannot create a directory from " + dir + ": " + std::strerror(errno);
      return;
    }
    dir_ = dir;
    path_ = dir + "/texsnip";
    std::error_code error;
    std::filesystem::copy_file(BinaryPath(), path_, error);
    if (error) {
      error_ = "cannot copy " + BinaryPath() + " to " + path_ + ": " + error.message();
    } else if (chmod(dir.c_str(), 0755) != 0 || chmod(path_.c_str(), 0755) != 0) {
      error_ = "cannot open " + path_ + " to everyone: " + std::strerror(errno);
    }
  }
  ~ReachableCopy() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  ReachableCopy(const ReachableCopy&) = delete;
  ReachableCopy& operator=(const ReachableCopy&) = delete;

  /// The copy's path, or empty after a failure that `error` describes.
  std::string path() const { return error_.empty() ? path_ : ""; }
  const std::string& error() const { return error_; }

 private:
  std::string dir_;
  std::string path_;
  std::string error_;
};

// The program a run starts: the one asked for, or the built command, as a
// copy the unprivileged user can reach when the run drops to that user.
std::string ProgramFor(const RunOptions& options) {
  if (!options.program.empty()) return options.program;
  if (!options.unprivileged) return BinaryPath();
  static const ReachableCopy copy;
  if (copy.path().empty()) ADD_FAILURE() << kHarnessFailure << copy.error();
  return copy.path();
}

// Goes to `path` one component at a time when the system will not take it
// whole, as for a directory whose name is longer than a path may be.
bool ChangeDirectory(const std::string& path) {
  if (chdir(path.c_str()) == 0) return true;
  if (errno != ENAMETOOLONG) return false;
  if (path[0] == '/' && chdir("/") != 0) return false;
  std::size_t at = 0;
  while (at < path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    if (slash > at && chdir(path.substr(at, slash - at).c_str()) != 0) return false;
    at = slash + 1;
  }
  return true;
}

// Whether `line` is one of Wine's debug messages: a thread number in hex,
// then the class and the channel, as in "0024:err:module:import_dll", or
// the class first, as Wine writes them before its first thread has a
// number ("err:virtual:virtual_alloc_first_teb ...").
bool IsWineMessage(const std::string& line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos) return false;
  std::size_t kind_at = colon + 1;
  if (colon == 0 || line.find_first_not_of("0123456789abcdef") != colon) kind_at = 0;
  for (const char* kind : {"err:", "fixme:", "warn:", "trace:"}) {
    if (line.compare(kind_at, std::strlen(kind), kind) == 0) return true;
  }
  return false;
}

// Moves Wine's own messages from the run's standard error to its log.
void TakeWineLog(RunResult& result) {
  std::string command_err;
  std::size_t at = 0;
  while (at < result.err.size()) {
    std::size_t end = result.err.find('\n', at);
    end = end == std::string::npos ? result.err.size() : end + 1;
    const std::string line = result.err.substr(at, end - at);
    (IsWineMessage(line) ? result.wine_log : command_err) += line;
    at = end;
  }
  result.err = command_err;
}

}  // namespace

FlockHolder::FlockHolder(const std::string& path, unsigned uid, int operation) {
  int ready[2];
  if (pipe(ready) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    close(ready[0]);
    const uid_t user = static_cast<uid_t>(uid);
    const gid_t group = static_cast<gid_t>(uid);
    if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(group) != 0 || setuid(user) != 0)) {
      _exit(2);
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || flock(fd, operation) != 0) _exit(3);
    const char word = 'x';
    if (write(ready[1], &word, 1) != 1) _exit(4);
    for (;;) pause();
  }
  close(ready[1]);
  char word = 0;
  held_ = pid_ > 0 && read(ready[0], &word, 1) == 1;
  close(ready[0]);
}

FlockHolder::~FlockHolder() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

std::string BinaryPath() { return TEXSNIP_BINARY; }

bool CanDropPrivileges() { return geteuid() == 0; }

bool Sanitized() {
#if defined(TEXSNIP_SANITIZED)
  return true;
#else
  return false;
#endif
}

bool CanTrace() {
  static const bool can = RunTool("strace", {"-o", "/dev/null", "true"}).status == 0;
  return can;
}

void GiveToNobody(const std::string& path) {
  ASSERT_EQ(lchown(path.c_str(), kNobody, kNobody), 0) << path;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path))) return;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
    ASSERT_EQ(lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
  }
}

RunResult RunBinary(const RunOptions& options) {
  // Pipes rather than files carry the output, so that a file-size limit on
  // the command never cuts what it prints.
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << kHarnessFailure << "pipe: " << std::strerror(errno);
    return {};
  }

  const std::string program = ProgramFor(options);
  if (program.empty()) return {};
  std::vector<std::string> argv = options.wrap;
  if (!options.wine_loader.empty()) argv.push_back(options.wine_loader);
  argv.push_back(program);
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  std::vector<char*> raw;
  for (std::string& arg : argv) raw.push_back(&arg[0]);
  raw.push_back(nullptr);

  // The reader of this pipe is gone before the child starts, so its first
  // write meets a broken pipe whatever the timing.
  int dead_pipe[2] = {-1, -1};
  if (options.out == StdoutTarget::kClosedPipe) {
    if (pipe(dead_pipe) != 0) ADD_FAILURE() << kHarnessFailure << "pipe: " << std::strerror(errno);
    close(dead_pipe[0]);
  }

  const pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << kHarnessFailure << "fork: " << std::strerror(errno);
    return {};
  }
  if (pid == 0) {
    int out_fd = -1;
    switch (options.out) {
      case StdoutTarget::kCapture:
        out_fd = out_pipe[1];
        break;
      case StdoutTarget::kDevFull:
        out_fd = open("/dev/full", O_WRONLY);
        break;
      case StdoutTarget::kClosedPipe:
        out_fd = dead_pipe[1];
        break;
      case StdoutTarget::kClosed:
        out_fd = open("/dev/null", O_WRONLY);
        break;
    }
    const int err_fd = err_pipe[1];
    const int in_fd = open("/dev/null", O_RDONLY);
    if (out_fd < 0 || err_fd < 0 || in_fd < 0) ChildFail("cannot open the standard streams");
    // dup2 clears close-on-exec on the copies it makes.
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    if (options.out == StdoutTarget::kClosed) close(1);
    if (options.before_exec && !options.before_exec()) ChildFail("cannot prepare the run");
    // Only the standard streams go to the command, so that a descriptor
    // the harness inherited never counts against a limit on open files.
    close_range(3, ~0U, 0);
    // The command must meet a broken pipe as an error, not rely on the
    // harness's own signal settings.
    signal(SIGPIPE, SIG_DFL);
    if (!ChangeDirectory(options.cwd)) ChildFail("cannot enter " + options.cwd);
    // The leak checker stops the process with ptrace at its exit, which a
    // tracer already holds; it cannot run under strace.
    if (!options.wrap.empty()) {
      const char* asan = getenv("ASAN_OPTIONS");
      const std::string value = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
      setenv("ASAN_OPTIONS", value.c_str(), 1);
    }
    SetLimit(RLIMIT_AS, options.address_space_limit);
    SetLimit(RLIMIT_FSIZE, options.file_size_limit);
    SetLimit(RLIMIT_NOFILE, options.open_files_limit);
    if (!options.wine_loader.empty()) {
      const std::string& prefix =
          options.unprivileged ? options.wine_user_prefix : options.wine_prefix;
      // Names outside ASCII reach Wine intact only in a UTF-8 locale. Wine
      // tells of its own errors only; those lines are taken out of the
      // command's standard error after the run.
      if (setenv("WINEPREFIX", prefix.c_str(), 1) != 0 || setenv("LC_ALL", "C.UTF-8", 1) != 0 ||
          setenv("WINEDEBUG", "-all,err+all", 1) != 0) {
        ChildFail("setenv");
      }
      // One start in some thousands under load, Wine found the place of the
      // page it shares with the system taken ("failed to map the shared
      // user data: c0000018") and ended with 1 before the command ran.
      // Without a randomized layout every start maps the same places, as
      // the thousands of others did. A system that refuses it (a
      // container's filter, say) gets the randomized layout, as before.
      const int persona = personality(0xffffffff);
      if (persona >= 0) personality(static_cast<unsigned long>(persona) | ADDR_NO_RANDOMIZE);
    }
    if (options.unprivileged) {
      if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
          setresuid(kNobody, kNobody, kNobody) != 0) {
        ChildFail("cannot drop privileges to user " + std::to_string(kNobody));
      }
    }
    execvp(raw[0], raw.data());
    ChildFail(std::string("cannot run ") + raw[0] +
              (options.unprivileged ? " as user " + std::to_string(kNobody) : std::string()));
  }
  std::thread watcher;
  if (options.while_running) watcher = std::thread(options.while_running, static_cast<int>(pid));
  if (dead_pipe[1] >= 0) close(dead_pipe[1]);
  close(out_pipe[1]);
  close(err_pipe[1]);

  RunResult result;
  struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_pipes = 2;
  while (open_pipes > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }

  int wait_status = 0;
  if (watcher.joinable()) watcher.join();
  while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wait_status)) result.status = WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) result.signal = WTERMSIG(wait_status);
  if (!options.wine_loader.empty()) {
    TakeWineLog(result);
    // A run that Wine itself failed (one that never got to the command, or
    // ended without a word) is explained only by these lines, so they go
    // to the test's log, which ctest shows for a failed test.
    if (!result.wine_log.empty()) {
      std::cerr << "Wine's own errors in the run of " << program << " (status " << result.status
                << "):\n"
                << result.wine_log;
    }
  }
  // A run that never reached the command is a fault of the test's setup,
  // whatever the test expected of the command. (A tool that cannot run is
  // left to its caller, which may be finding out whether it can.)
  if (options.program.empty() && result.status == kHarnessStatus &&
      result.err.rfind(kHarnessFailure, 0) == 0) {
    ADD_FAILURE() << result.err;
  }
  return result;
}

RunResult RunTool(const std::string& program, std::vector<std::string> args) {
  RunOptions options;
  options.cwd = "/";
  options.program = program;
  options.args = std::move(args);
  return RunBinary(options);
}

}  // namespace testing_support
