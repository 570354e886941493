// The temporaries on POSIX systems: made by mkostemp beside the file they
// replace, with its owner, group, mode, extended attributes and inode flags,
// held by an flock while they live, renamed over the file, and removed by
// what they are, not by their name alone; and the removal of those that a
// killed run left behind.

#include "platform/temporaries.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/directories.h"
#include "platform/internal.h"
#include "platform/paths.h"
#include "platform/posix/internal.h"
#include "platform/process.h"

namespace platform {

using posix::CopyExtendedAttributes;
using posix::CopyInodeFlags;
using posix::EffectiveUser;
using posix::Fstat;
using posix::KnowsItsUser;
using posix::LastError;
using posix::Retried;
using posix::TakesRemovals;
using posix::TrackTemporary;
using posix::Unlink;
using posix::UntrackTemporary;

namespace {

// Creates the file from the template `path`, tells what it is (`made`),
// and tracks it for the signal handler. Terminating signals are held
// meanwhile: one that arrived after the file was made but before it was
// tracked would leave it behind. Returns the descriptor, or -1 with errno
// set.
int CreateTracked(std::string& path, int* slot, struct stat* made) {
  const TerminationHold hold;
  int fd;
  const std::string pattern = path;
  do {
    // A failed attempt may have filled in the random part.
    path = pattern;
    fd = mkostemp(&path[0], O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  if (Fstat(fd, made) != 0) {
    // A look at a file just made that fails is no directory that refuses
    // new files, which is what the callers take a refusal for.
    const int error = errno == EACCES || errno == EPERM ? EIO : errno;
    close(fd);
    Unlink(path.c_str());
    errno = error;
    return -1;
  }
  *slot = TrackTemporary(path, *made);
  if (*slot < 0) {
    // A file the handler does not know of could outlive a signal.
    close(fd);
    Unlink(path.c_str());
    errno = ENOMEM;
    return -1;
  }
  return fd;
}

// The random part of a temporary's name as mkostemp takes it, to be filled
// in with letters and digits.
constexpr char kRandomPart[] = "XXXXXX";

static_assert(sizeof kRandomPart - 1 == kTemporaryRandomSize, "mkostemp's random part");

bool IsRandomCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// A temporary goes by its name, which another program may have given to a
// file of its own since: only the file made here goes. A name that cannot
// even be looked at is removed as it is, since a temporary left behind by
// the failed look would stay for good, and a swap would have to come at
// that very moment besides.
int RemoveTemporary(const std::string& path, const FileKey& key) {
  return RemoveIfStill(path, key) == 0 ? 0 : Unlink(path.c_str());
}

}  // namespace

int RemoveLeftTemporaries(const std::string& dir) {
  std::vector<std::string> names;
  if (const int code = ListNames(dir, &names)) return code;
  if (!KnowsItsUser()) return 0;
  for (const std::string& name : names) {
    if (!IsTemporaryName(name, IsRandomCharacter)) continue;
    const std::string path = dir == "." ? name : dir + "/" + name;
    struct stat st;
    if (Retried([&] { return lstat(path.c_str(), &st); }) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != EffectiveUser() || st.st_nlink != 1) {
      continue;
    }
    const int fd = Retried([&] {
      return open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    });
    if (fd < 0) continue;
    // A live run holds its temporary from the moment it made it; one that
    // died let go. A file system that takes no locks cannot tell, and
    // keeps its temporaries.
    struct stat opened;
    if (Fstat(fd, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino &&
        Retried([&] { return flock(fd, LOCK_EX | LOCK_NB); }) == 0) {
      RemoveIfStill(path, FileKey{static_cast<std::uint64_t>(st.st_dev),
                                  static_cast<std::uint64_t>(st.st_ino)});
    }
    close(fd);
  }
  return 0;
}

CreateOutcome TemporaryFile::CreateBeside(const std::string& target, File& original) {
  Discard();
  struct stat st;
  if (Fstat(original.handle_, &st) != 0) return CreateOutcome::kFailed;
  const std::string dir = DirectoryOf(target);
  if (!TakesRemovals(dir)) return CreateOutcome::kInPlace;
  // Hidden, and not a .tex name, so that a sweep never takes it for a
  // source even if a SIGKILL leaves it behind.
  std::string path = dir + "/" + kTemporaryPrefix + kRandomPart;
  struct stat made;
  const int fd = CreateTracked(path, &slot_, &made);
  if (fd < 0) {
    switch (errno) {
      case EACCES:
      case EPERM:
      case EROFS:
        // A directory this process may not write: the file can still be
        // rewritten through itself.
        return CreateOutcome::kInPlace;
      case EMFILE:
      case ENFILE:
        return CreateOutcome::kNoDescriptors;
      default:
        return CreateOutcome::kFailed;
    }
  }
  file_.handle_ = fd;
  path_ = std::move(path);
  key_ = FileKey{static_cast<std::uint64_t>(made.st_dev), static_cast<std::uint64_t>(made.st_ino)};
  // Held while it is open, so that a run that finds it left behind can tell
  // it from one a live run is still making (RemoveLeftTemporaries). One
  // that such a run holds already was found in the moment before this one
  // could hold it, and is about to go.
  if (Retried([&] { return flock(fd, LOCK_EX | LOCK_NB); }) != 0 && errno != ENOLCK &&
      errno != EOPNOTSUPP && errno != ENOSYS) {
    Discard();
    return CreateOutcome::kFailed;
  }
  // The owner first: changing it clears set-user-ID bits that the mode then
  // restores. The new file's own owner and group are what count, not the
  // process's: in a set-group-ID directory it takes the directory's group.
  // An owner or group this process may not give means a rename would hand
  // the file to someone else, so the caller rewrites in place instead.
  if ((made.st_uid != st.st_uid || made.st_gid != st.st_gid) &&
      Retried([&] { return fchown(fd, st.st_uid, st.st_gid); }) != 0) {
    const bool refused = errno == EPERM || errno == EINVAL;
    Discard();
    return refused ? CreateOutcome::kInPlace : CreateOutcome::kFailed;
  }
  CreateOutcome outcome = CopyExtendedAttributes(static_cast<int>(original.handle_), fd);
  if (outcome == CreateOutcome::kCreated) {
    outcome = CopyInodeFlags(static_cast<int>(original.handle_), fd);
  }
  // The mode last, since an ACL set above sets the group bits too. The
  // system drops a set-group-ID bit in silence for a group the process is
  // not in, so the mode is read back.
  if (outcome == CreateOutcome::kCreated &&
      (Retried([&] { return fchmod(fd, st.st_mode & 07777); }) != 0 || Fstat(fd, &made) != 0)) {
    outcome = CreateOutcome::kFailed;
  }
  if (outcome == CreateOutcome::kCreated && (made.st_mode & 07777) != (st.st_mode & 07777)) {
    outcome = CreateOutcome::kInPlace;
  }
  if (outcome != CreateOutcome::kCreated) Discard();
  return outcome;
}

int TemporaryFile::CreateIn(const std::string& dir, const std::string& prefix) {
  Discard();
  // A file that could not be removed again is not made at all; to the
  // caller the directory may not be written.
  if (!TakesRemovals(dir)) return ErrorCode(EPERM);
  std::string path = dir + "/" + prefix + kRandomPart;
  struct stat made;
  const int fd = CreateTracked(path, &slot_, &made);
  if (fd < 0) return LastError();
  file_.handle_ = fd;
  path_ = std::move(path);
  key_ = FileKey{static_cast<std::uint64_t>(made.st_dev), static_cast<std::uint64_t>(made.st_ino)};
  // Exactly the mode that marks a file as this user's own private one,
  // whatever the umask took away from it. A refusal here is no directory
  // that may not be written, which the caller would take code 5 for: the
  // file is made, and it fails like any other failure to make it.
  if (Retried([&] { return fchmod(fd, 0600); }) != 0) {
    const int code = LastError();
    Discard();
    return code == ErrorCode(EPERM) ? ErrorCode(EIO) : code;
  }
  return 0;
}

int TemporaryFile::CloseHeld() {
  ReleaseHold();
  // A second descriptor of the same open file shares its lock. Without
  // one (no descriptor left) the file is merely closed, as it always was.
  if (file_.IsOpen()) {
    hold_ = Retried([&] { return fcntl(static_cast<int>(file_.handle_), F_DUPFD_CLOEXEC, 0); });
  }
  return file_.Close();
}

void TemporaryFile::ReleaseHold() {
  if (hold_ >= 0) close(static_cast<int>(hold_));
  hold_ = -1;
}

RenameOutcome TemporaryFile::RenameOver(const std::string& target) {
  if (Retried([&] { return rename(path_.c_str(), target.c_str()); }) != 0) {
    // A bind-mounted file, another file system, or a sticky directory whose
    // rules forbid replacing the entry: the file can still be rewritten
    // through itself.
    return errno == EBUSY || errno == EXDEV || errno == EPERM ? RenameOutcome::kRefused
                                                              : RenameOutcome::kFailed;
  }
  ReleaseHold();
  file_.Close();
  UntrackTemporary(slot_);
  slot_ = -1;
  path_.clear();
  return RenameOutcome::kDone;
}

void TemporaryFile::Discard() {
  ReleaseHold();
  file_.Close();
  if (!path_.empty()) RemoveTemporary(path_, key_);
  UntrackTemporary(slot_);
  slot_ = -1;
  path_.clear();
}

int TemporaryFile::Remove() {
  ReleaseHold();
  file_.Close();
  if (!path_.empty()) {
    // On failure the file stays known, so that the destructor and a
    // signal still try to remove it.
    if (const int code = RemoveTemporary(path_, key_)) return code;
  }
  UntrackTemporary(slot_);
  slot_ = -1;
  path_.clear();
  return 0;
}

void TemporaryFile::Keep() {
  ReleaseHold();
  file_.Close();
  UntrackTemporary(slot_);
  slot_ = -1;
  path_.clear();
}

}  // namespace platform
