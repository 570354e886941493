// The process on POSIX systems: its command line, the signals that end it,
// the hold that keeps them off and the handler that removes the temporaries
// in flight before the process ends by its signal, its limits, and what it
// knows of its own executable.

#include "platform/process.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/internal.h"
#include "platform/posix/internal.h"

namespace platform {

std::vector<std::string> CommandLineArguments(int argc, char** argv,
                                              CommandLineSplitter /*splitter*/) {
  // The shell has already split the line; there is nothing left to parse.
  return std::vector<std::string>(argv, argv + argc);
}

namespace {

// Every signal whose default is to end the process and that can be
// caught, but for the faults a bug raises (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGTRAP, SIGSYS, SIGABRT), which cannot be held and must stop the
// process where it is; SIGPIPE and SIGXFSZ are ignored instead. A timer's
// SIGALRM or a CPU limit's SIGXCPU ends the run as an interrupt does.
constexpr int kTerminationSignals[] = {
    SIGHUP,    SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
#if defined(SIGPOLL)
    SIGPOLL,
#endif
#if defined(SIGPWR)
    SIGPWR,
#endif
#if defined(SIGSTKFLT)
    SIGSTKFLT,
#endif
};

sigset_t TerminationSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal_number : kTerminationSignals) sigaddset(&signals, signal_number);
#if defined(SIGRTMIN)
  // The real-time signals end a process by default too.
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
    sigaddset(&signals, signal_number);
  }
#endif
  return signals;
}

sigset_t g_mask_before_hold;
int g_hold_depth = 0;

// A temporary in flight, as the signal handler removes it.
struct Tracked {
  dev_t device;  // the file made, the only one the handler may remove
  ino_t inode;
  char* path;
};
TemporarySlots<Tracked> g_temporaries;

void RemoveTemporariesAndDie(int signal_number) {
  g_temporaries.ForEach([](const Tracked* tracked) {
    // As a removal outside the handler: a file that another program put
    // under the name since stays, and a name that cannot be looked at goes.
    struct stat st;
    int looked;
    do {
      looked = lstat(tracked->path, &st);
    } while (looked != 0 && errno == EINTR);
    if (looked != 0 && errno == ENOENT) return;
    if (looked == 0 && (st.st_dev != tracked->device || st.st_ino != tracked->inode)) return;
    while (unlink(tracked->path) != 0 && errno == EINTR) {
    }
  });
  // Ending by the same signal tells the caller what happened, as if the
  // command had not handled it at all.
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

void InstallTemporaryCleanup() {
  const sigset_t signals = TerminationSignals();
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (sigismember(&signals, signal_number) != 1) continue;
    struct sigaction old_action;
    if (sigaction(signal_number, nullptr, &old_action) != 0) continue;
    // A signal the caller ignores (nohup, say) stays ignored.
    if (old_action.sa_handler == SIG_IGN) continue;
    struct sigaction action = {};
    action.sa_handler = RemoveTemporariesAndDie;
    // A second signal waits while the first one's handler cleans up.
    action.sa_mask = signals;
    sigaction(signal_number, &action, nullptr);
  }
}

std::string LastComponent(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

namespace posix {

int TrackTemporary(const std::string& path, const struct stat& made) {
  Tracked* tracked = new (std::nothrow) Tracked{made.st_dev, made.st_ino, nullptr};
  if (tracked == nullptr) return -1;
  tracked->path = new (std::nothrow) char[path.size() + 1];
  if (tracked->path == nullptr) {
    delete tracked;
    return -1;
  }
  std::memcpy(tracked->path, path.c_str(), path.size() + 1);
  const int slot = g_temporaries.Take(tracked);
  if (slot < 0) {
    delete[] tracked->path;
    delete tracked;
  }
  return slot;
}

void UntrackTemporary(int slot) {
  Tracked* tracked = g_temporaries.Release(slot);
  if (tracked == nullptr) return;
  delete[] tracked->path;
  delete tracked;
}

}  // namespace posix

void PrepareProcess() {
  // A reader that has gone away, or a file-size limit, must end in the
  // command's own failure report rather than kill the process silently.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  InstallTemporaryCleanup();
  // A standard stream closed by the caller would hand its number to the
  // next file opened, and the console line would then land in a source
  // file. A read-only /dev/null holds the number instead: writes to it fail
  // as writes to a closed stream do.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int holder = open("/dev/null", O_RDONLY);
    if (holder >= 0 && holder != fd) {
      dup2(holder, fd);
      close(holder);
    }
  }
}

// Only the outermost hold changes the mask, so that an inner one (around
// the creation of a temporary, say) does not let a signal through while
// the outer one still needs it held.
TerminationHold::TerminationHold() {
  if (g_hold_depth++ > 0) return;
  const sigset_t signals = TerminationSignals();
  sigprocmask(SIG_BLOCK, &signals, &g_mask_before_hold);
}

TerminationHold::~TerminationHold() {
  if (--g_hold_depth > 0) return;
  sigprocmask(SIG_SETMASK, &g_mask_before_hold, nullptr);
}

void Pause(unsigned milliseconds) {
  struct timespec wait;
  wait.tv_sec = static_cast<time_t>(milliseconds / 1000);
  wait.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  nanosleep(&wait, nullptr);
}

std::size_t OpenFileLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 256;  // the least POSIX allows is 20
  if (limit.rlim_cur == RLIM_INFINITY) return static_cast<std::size_t>(-1);
  return static_cast<std::size_t>(limit.rlim_cur);
}

void PreferLargePages(void* buffer, std::size_t size) {
#if defined(MADV_HUGEPAGE)
  const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(buffer) & ~(page - 1);
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(buffer) + size;
  madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)buffer;
  (void)size;
#endif
}

std::string ExecutableName(const char* argv0) {
  std::string path(PATH_MAX, '\0');
  const ssize_t n = readlink("/proc/self/exe", &path[0], path.size());
  if (n > 0 && static_cast<std::size_t>(n) < path.size()) {
    path.resize(static_cast<std::size_t>(n));
    // An executable replaced or removed while it runs is named with this
    // suffix, which is no part of its name.
    static constexpr char kDeleted[] = " (deleted)";
    constexpr std::size_t kDeletedSize = sizeof(kDeleted) - 1;
    if (path.size() > kDeletedSize &&
        path.compare(path.size() - kDeletedSize, kDeletedSize, kDeleted) == 0) {
      path.resize(path.size() - kDeletedSize);
    }
    return LastComponent(path);
  }
  return LastComponent(argv0 != nullptr ? argv0 : "");
}

std::uint32_t ImageOffset(const void* code_address) {
  Dl_info info;
  if (dladdr(code_address, &info) == 0 || info.dli_fbase == nullptr) return 0;
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(code_address) -
                                    reinterpret_cast<std::uintptr_t>(info.dli_fbase));
}

}  // namespace platform
