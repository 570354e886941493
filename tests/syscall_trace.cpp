#include "tests/syscall_trace.h"

#include <dirent.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#endif

// A message of one byte with room for one descriptor, for sending and for
// receiving it. It points into itself, so it is made where it is used.
struct DescriptorMessage {
  DescriptorMessage() {
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
  }
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;

  char byte = 0;
  struct iovec part = {&byte, 1};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr message = {};
};

// In the child, before it runs the program: makes every call of `call`, in
// it and in every process it starts, wait for an answer from the parent,
// and hands the parent the descriptor that answers over `socket`. Only
// system calls, since the child of a threaded process may take no lock.
//
// The call waits in the kernel, where a signal still reaches the thread and
// interrupts the wait, to be made again once its handler returns. A delay
// that strace injects would not do: strace keeps the thread stopped, and
// Wine suspends a thread by a signal that the thread itself must take, so a
// handler that suspends the held thread would wait for the delay to end.
bool HoldCalls(int call, int socket) {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]),
                               filter};
  // Without it only a process with CAP_SYS_ADMIN may add a filter; neither
  // strace nor Wine gains privileges by running another program.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  const long listener =
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
  if (listener < 0) return false;
  DescriptorMessage letter;
  struct msghdr& message = letter.message;
  struct cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  const int descriptor = static_cast<int>(listener);
  std::memcpy(CMSG_DATA(header), &descriptor, sizeof descriptor);
  // The child's own copy goes with the other inherited descriptors.
  return sendmsg(socket, &message, 0) == 1;
}

// The descriptor that HoldCalls sent over `socket`, or -1 when the child
// ended without sending one.
int ReceiveDescriptor(int socket) {
  DescriptorMessage letter;
  struct msghdr& message = letter.message;
  ssize_t got = 0;
  while ((got = recvmsg(socket, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  const struct cmsghdr* header = got == 1 ? CMSG_FIRSTHDR(&message) : nullptr;
  if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return -1;
  int descriptor = -1;
  std::memcpy(&descriptor, CMSG_DATA(header), sizeof descriptor);
  return descriptor;
}

// Lets a held call go on as the program made it. A call whose thread was
// interrupted or has ended is no longer held, and the answer finds none.
void LetCallGoOn(int listener, std::uint64_t id) {
  struct seccomp_notif_resp answer = {};
  answer.id = id;
  answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &answer);
}

// Whether a thread other than `thread` lives in its process. An ended
// thread that strace has not yet waited for still has its entry there.
bool OtherThreadLives(int thread) {
  DIR* tasks = opendir(("/proc/" + std::to_string(thread) + "/task").c_str());
  if (tasks == nullptr) return false;
  bool lives = false;
  while (const struct dirent* entry = readdir(tasks)) {
    const int other = std::atoi(entry->d_name);
    if (other != 0 && other != thread && !ChildEnded(other)) {
      lives = true;
      break;
    }
  }
  closedir(tasks);
  return lives;
}

}  // namespace

HeldRun::HeldRun(RunOptions options, const std::string& stop_at, const std::string& trace_file,
                 int then_hold, const std::vector<std::string>& injections)
    : trace_file_(trace_file), stopped_future_(stopped_.get_future()), hold_call_(then_hold) {
  std::vector<std::string> all = injections;
  all.push_back(stop_at + ":signal=STOP");
  options.wrap = StraceWrap(all);
  options.wrap[4] = trace_file;
  int sockets[2] = {-1, -1};
  if (then_hold >= 0) {
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0) {
      // The child then fails to send, and the run fails as a harness's.
      sockets[0] = sockets[1] = -1;
    }
    const int child_end = sockets[1];
    options.before_exec = [then_hold, child_end] { return HoldCalls(then_hold, child_end); };
    answerer_ = std::thread([this, parent_end = sockets[0]] {
      const int listener = parent_end >= 0 ? ReceiveDescriptor(parent_end) : -1;
      if (parent_end >= 0) close(parent_end);
      if (listener < 0) return;
      // The kernel may know a longer record than these headers do, and
      // wants it cleared before it fills it.
      struct seccomp_notif_sizes sizes = {};
      if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) sizes = {};
      std::vector<char> record(
          std::max<std::size_t>(sizes.seccomp_notif, sizeof(struct seccomp_notif)));
      std::vector<std::uint64_t> held;
      for (;;) {
        // With a call held, the other threads are looked for every few
        // milliseconds; how soon only decides how soon a handler that
        // never comes lets the held thread go.
        struct pollfd watch = {listener, POLLIN, 0};
        if (poll(&watch, 1, held.empty() ? -1 : 10) < 0 && errno != EINTR) break;
        if ((watch.revents & POLLIN) != 0) {
          std::fill(record.begin(), record.end(), 0);
          auto* call = reinterpret_cast<struct seccomp_notif*>(record.data());
          if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, call) == 0) {
            const int thread = hold_thread_.load();
            if (thread != 0 && static_cast<int>(call->pid) == thread) {
              held.push_back(call->id);
            } else {
              LetCallGoOn(listener, call->id);
            }
          }
        } else if ((watch.revents & (POLLHUP | POLLERR)) != 0) {
          // No process that the filter covers is left.
          break;
        }
        const int thread = hold_thread_.load();
        if (thread != 0 && !held.empty() && !OtherThreadLives(thread)) {
          hold_thread_ = 0;
          for (const std::uint64_t id : held) LetCallGoOn(listener, id);
          held.clear();
        }
      }
      close(listener);
    });
  }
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
  // The parent's copy of the child's end goes once the child has ended, so
  // that a child that never sent the descriptor is seen to have ended.
  thread_ = std::thread([this, options, child_end = sockets[1]] {
    result_ = RunBinary(options);
    if (child_end >= 0) close(child_end);
  });
}

HeldRun::~HeldRun() {
  Finish();
  unlink(trace_file_.c_str());
}

bool HeldRun::WaitUntilHeld() {
  if (!waited_) {
    waited_ = true;
    pid_ = stopped_future_.get();
    // The stopped thread has made no call since its stop, so each call it
    // makes from here on is one made once it is let go on.
    if (hold_call_ >= 0) hold_thread_ = pid_;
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
    // strace has waited for every process it traced, so none that the
    // filter covers is left, and the answerer ends.
    if (answerer_.joinable()) answerer_.join();
  }
  return result_;
}

}  // namespace testing_support
