// Who a file belongs to on POSIX systems: the user the process runs as, the
// private files that only a run of this user could have made, and why an
// entry that is not one cannot be passed over as another user's.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/files.h"
#include "platform/posix/internal.h"

namespace platform {

using posix::EffectiveUser;
using posix::Fstat;
using posix::KnowsItsUser;
using posix::LastError;
using posix::Retried;

namespace posix {

uid_t EffectiveUser() {
  static const uid_t euid = [] {
#if defined(__linux__)
    uid_t real = 0;
    uid_t effective = 0;
    uid_t saved = 0;
    return Retried([&] { return getresuid(&real, &effective, &saved); }) == 0
               ? effective
               : static_cast<uid_t>(-1);
#else
    return geteuid();
#endif
  }();
  return euid;
}

bool KnowsItsUser() { return EffectiveUser() != static_cast<uid_t>(-1); }

}  // namespace posix

namespace {

// A file that only this user's own run could have made: the owner alone
// may read or write it, and no second name could have been linked to it
// by someone else.
bool IsPrivateFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == EffectiveUser() && (st.st_mode & 07777) == 0600 &&
         st.st_nlink == 1;
}

}  // namespace

int File::OpenPrivate(const std::string& path, bool* ours) {
  Close();
  *ours = false;
  // The entry is looked at before it is opened, so that a pipe, a device
  // or another user's file is never opened at all.
  struct stat st;
  if (Retried([&] { return lstat(path.c_str(), &st); }) != 0) {
    return errno == ENOENT ? 0 : LastError();
  }
  if (!KnowsItsUser()) return ErrorCode(EINVAL);
  if (!IsPrivateFile(st)) return 0;
  const int fd = Retried([&] {
    return open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  });
  // Swapped for something else since the look: not ours.
  if (fd < 0) return errno == ENOENT || errno == ELOOP ? 0 : LastError();
  struct stat opened;
  if (Fstat(fd, &opened) != 0) {
    const int code = LastError();
    close(fd);
    return code;
  }
  if (!IsPrivateFile(opened) || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    close(fd);
    return 0;
  }
  handle_ = fd;
  *ours = true;
  return 0;
}

int EntryFault(const std::string& path, std::string* fault, std::string* owner) {
  fault->clear();
  owner->clear();
  struct stat st;
  if (Retried([&] { return lstat(path.c_str(), &st); }) != 0) {
    return errno == ENOENT ? 0 : LastError();
  }
  const std::string whose = "user " + std::to_string(st.st_uid);
  // The administrator's entries are no other user's plant: nobody else can
  // make a file root's.
  if (st.st_uid != EffectiveUser() && st.st_uid != 0) {
    *owner = "it is owned by " + whose + ", not by the user of this run";
    return 0;
  }
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  if (S_ISLNK(st.st_mode)) {
    *fault = "it is a symbolic link";
  } else if (!S_ISREG(st.st_mode)) {
    *fault = "it is no regular file";
  } else if (st.st_uid != EffectiveUser()) {
    *fault = "it is owned by " + whose + " (a run under sudo?), not by the user of this run";
  } else if (st.st_nlink != 1) {
    *fault = "it has " + std::to_string(st.st_nlink) +
             " names (hard links; a copy of the directory made with links?)";
  } else if ((st.st_mode & 07777) != 0600) {
    *fault = std::string("its mode is ") + mode + ", where a run makes it 0600";
  }
  return 0;
}

}  // namespace platform
