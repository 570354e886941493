// The locks between runs of the command on POSIX systems: an flock on the
// directory or the file, and the reading of the system's list of locks that
// tells who holds one, and whether that holder may write what it locks.

#include "platform/locks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/posix/internal.h"

namespace platform {

using posix::Fstat;
using posix::LastError;
using posix::Retried;

namespace {

// The lines of a file of /proc, read whole; false when it cannot be. An
// interrupted call is made again, as everywhere: the C library's streams
// would take it for the end of the file, or for a failure. The system
// hands such a file over a page at a read, however large the buffer.
bool ProcLines(const std::string& path, std::vector<std::string>* lines) {
  lines->clear();
  const int fd = Retried([&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return false;
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = Retried([&] { return read(fd, buffer, sizeof buffer); })) > 0) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  if (got < 0) return false;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    lines->push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return true;
}

// Whether the process `pid` may write a file with the owner, group and
// mode of `st`, as its effective user and groups in /proc tell (access
// lists aside). Where that cannot be read, the holder is taken for one
// who may: a lock is then waited for as it always was.
bool HolderMayWrite(long pid, const struct stat& st) {
  std::vector<std::string> lines;
  if (!ProcLines("/proc/" + std::to_string(pid) + "/status", &lines)) return true;
  long uid = -1;
  long gid = -1;
  std::vector<long> groups;
  for (const std::string& line : lines) {
    long real = 0;
    long effective = 0;
    if (std::sscanf(line.c_str(), "Uid: %ld %ld", &real, &effective) == 2) uid = effective;
    if (std::sscanf(line.c_str(), "Gid: %ld %ld", &real, &effective) == 2) gid = effective;
    if (line.compare(0, 7, "Groups:") == 0) {
      const char* at = line.c_str() + 7;
      char* end = nullptr;
      for (long group = std::strtol(at, &end, 10); end != at; group = std::strtol(at, &end, 10)) {
        groups.push_back(group);
        at = end;
      }
    }
  }
  if (uid < 0 || gid < 0) return true;
  if (uid == 0) return true;
  if (uid == static_cast<long>(st.st_uid)) return (st.st_mode & S_IWUSR) != 0;
  const bool member =
      gid == static_cast<long>(st.st_gid) ||
      std::find(groups.begin(), groups.end(), static_cast<long>(st.st_gid)) != groups.end();
  if (member) return (st.st_mode & S_IWGRP) != 0;
  return (st.st_mode & S_IWOTH) != 0;
}

// Who holds a lock on the file `st` in one reading of the system's list of
// locks: a process that may write it if there is one, else any holder; 0
// when the list names none, -1 when it cannot be read.
long LockHolderIn(const struct stat& st, bool* may_write) {
  *may_write = true;
  std::vector<std::string> lines;
  if (!ProcLines("/proc/locks", &lines)) return -1;
  long found = 0;
  for (const std::string& line : lines) {
    // "->" marks a process that waits for the lock, not one that has it.
    if (line.find("->") != std::string::npos) continue;
    char kind[16];
    long pid = 0;
    unsigned major_number = 0;
    unsigned minor_number = 0;
    unsigned long inode = 0;
    if (std::sscanf(line.c_str(), "%*d: %15s %*s %*s %ld %x:%x:%lu", kind, &pid, &major_number,
                    &minor_number, &inode) != 5 ||
        std::strcmp(kind, "FLOCK") != 0 || pid <= 0) {
      continue;
    }
    if (major_number != major(st.st_dev) || minor_number != minor(st.st_dev) ||
        inode != static_cast<unsigned long>(st.st_ino)) {
      continue;
    }
    const bool writer = HolderMayWrite(pid, st);
    if (found == 0 || writer) {
      found = pid;
      *may_write = writer;
    }
    if (writer) break;
  }
  return found;
}

// Who holds a lock on the file `st`, as LockHolderIn tells, or -1 when the
// list does not tell (no /proc, or the lock went meanwhile). The list is
// made afresh page by page and counts its place by entries: one let go
// before that place while it is read moves the rest up, so that the entry
// sought may be passed over. A list that lacks it is read again, a few
// times, before the holder is taken for unknown.
long LockHolderOf(const struct stat& st, bool* may_write) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const long found = LockHolderIn(st, may_write);
    if (found != 0) return found;
  }
  *may_write = true;
  return -1;
}

// One try at the exclusive lock of the open file or directory `fd`. The
// lock needs no more than a descriptor open for reading, which anyone who
// may read the file has: a holder who may not write it is no run that
// works on it, and is not waited for.
int TryExclusive(int fd, LockOutcome* outcome, LockHolder* holder) {
  if (Retried([&] { return flock(fd, LOCK_EX | LOCK_NB); }) == 0) {
    *outcome = LockOutcome::kTaken;
    return 0;
  }
  const int error = errno;
  if (error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS) {
    *outcome = LockOutcome::kNoLocks;
    return 0;
  }
  if (error != EWOULDBLOCK) return ErrorCode(error);
  *outcome = LockOutcome::kBusy;
  struct stat st;
  if (Fstat(fd, &st) != 0) return 0;
  bool may_write = true;
  holder->pid = LockHolderOf(st, &may_write);
  // A lock of this process's own is one it already holds, through a
  // descriptor that a failed close left open: other runs are kept out all
  // the same, and waiting for it would wait for ever.
  if (holder->pid == static_cast<long>(getpid())) {
    *outcome = LockOutcome::kTaken;
    return 0;
  }
  if (!may_write) *outcome = LockOutcome::kReaderHolds;
  return 0;
}

}  // namespace

DirectoryLock::~DirectoryLock() {
  // Closing the descriptor lets the lock go.
  if (handle_ >= 0) close(static_cast<int>(handle_));
}

int DirectoryLock::TryTake(const std::string& dir, LockOutcome* outcome, LockHolder* holder) {
  *holder = LockHolder();
  if (handle_ >= 0) {
    *outcome = LockOutcome::kTaken;
    return 0;
  }
  const int fd = Retried([&] { return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return LastError();
  const int code = TryExclusive(fd, outcome, holder);
  if (code != 0 || *outcome != LockOutcome::kTaken) {
    close(fd);
    return code;
  }
  handle_ = fd;
  return 0;
}

int File::TryLockExclusive(LockOutcome* outcome, LockHolder* holder) {
  *holder = LockHolder();
  return TryExclusive(static_cast<int>(handle_), outcome, holder);
}

}  // namespace platform
