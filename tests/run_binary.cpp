#include "tests/run_binary.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace testing_support {

namespace {

constexpr uid_t kNobody = 65534;

[[noreturn]] void ChildFail(const char* what) {
  const std::string text = std::string("test harness: ") + what + "\n";
  (void)!write(2, text.data(), text.size());
  _exit(127);
}

void SetLimit(int resource, long bytes) {
  if (bytes <= 0) return;
  const struct rlimit limit = {static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
  if (setrlimit(resource, &limit) != 0) ChildFail("setrlimit");
}

}  // namespace

std::string BinaryPath() { return TEXSNIP_BINARY; }

bool CanDropPrivileges() { return geteuid() == 0; }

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
    ADD_FAILURE() << "pipe";
    return {};
  }

  std::vector<std::string> argv = options.wrap;
  argv.push_back(options.program.empty() ? BinaryPath() : options.program);
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  std::vector<char*> raw;
  for (std::string& arg : argv) raw.push_back(&arg[0]);
  raw.push_back(nullptr);

  // The reader of this pipe is gone before the child starts, so its first
  // write meets a broken pipe whatever the timing.
  int dead_pipe[2] = {-1, -1};
  if (options.out == StdoutTarget::kClosedPipe) {
    if (pipe(dead_pipe) != 0) ADD_FAILURE() << "pipe";
    close(dead_pipe[0]);
  }

  const pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork";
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
    if (out_fd < 0 || err_fd < 0 || in_fd < 0) ChildFail("cannot open standard streams");
    // dup2 clears close-on-exec on the copies it makes.
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    if (options.out == StdoutTarget::kClosed) close(1);
    // Only the standard streams go to the command, so that a descriptor
    // the harness inherited never counts against a limit on open files.
    close_range(3, ~0U, 0);
    // The command must meet a broken pipe as an error, not rely on the
    // harness's own signal settings.
    signal(SIGPIPE, SIG_DFL);
    if (chdir(options.cwd.c_str()) != 0) ChildFail("chdir");
    SetLimit(RLIMIT_AS, options.address_space_limit);
    SetLimit(RLIMIT_FSIZE, options.file_size_limit);
    SetLimit(RLIMIT_NOFILE, options.open_files_limit);
    if (options.unprivileged) {
      if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
          setresuid(kNobody, kNobody, kNobody) != 0) {
        ChildFail("cannot drop privileges");
      }
    }
    execvp(raw[0], raw.data());
    ChildFail("exec");
  }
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
  while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wait_status)) result.status = WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) result.signal = WTERMSIG(wait_status);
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
