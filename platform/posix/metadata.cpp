// What a file holds beside its bytes on POSIX systems: the extended
// attribute that marks a pending rewrite through it, and the extended
// attributes and inode flags that a temporary takes over from the file it
// replaces, so that a rename keeps them.

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/fs.h>
#endif

#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "platform/files.h"
#include "platform/internal.h"
#include "platform/posix/internal.h"

namespace platform {

using posix::Fstat;
using posix::LastError;
using posix::Retried;

namespace {

// The extended attribute that marks a file whose rewrite through itself
// is pending. A user attribute, which anyone who may write the file may
// set, and so a mark is only ever trusted as far as the journal it names.
constexpr char kMarkAttribute[] = "user.texsnip.journal";

// True for the refusals of a file system that keeps no user attributes.
bool KeepsNoAttributes(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }

// The names of the extended attributes of `fd`, each ended by a NUL;
// false with errno set when they cannot be listed. A file system that keeps
// none lists none.
bool AttributeNames(int fd, std::string* names) {
  names->clear();
  for (;;) {
    const ssize_t size = Retried([&] { return flistxattr(fd, nullptr, 0); });
    if (size < 0) return errno == ENOTSUP;
    if (size == 0) return true;
    names->assign(static_cast<std::size_t>(size), '\0');
    const ssize_t got = Retried([&] { return flistxattr(fd, &(*names)[0], names->size()); });
    if (got >= 0) {
      names->resize(static_cast<std::size_t>(got));
      return true;
    }
    // The list grew since its size was asked: ask again.
    if (errno != ERANGE) return false;
  }
}

bool HasName(const std::string& names, const char* name) {
  for (std::size_t at = 0; at < names.size(); at += std::strlen(names.c_str() + at) + 1) {
    if (std::strcmp(names.c_str() + at, name) == 0) return true;
  }
  return false;
}

// What a refusal to set or remove an attribute means: the rename would
// change what the user sees of the file, so it is rewritten in place.
CreateOutcome RefusedOrFailed() {
  return errno == EPERM || errno == EACCES || errno == ENOTSUP ? CreateOutcome::kInPlace
                                                               : CreateOutcome::kFailed;
}

}  // namespace

namespace posix {

#if defined(__linux__)
int InodeFlags(int fd, unsigned* flags) {
  int value = 0;
  if (Retried([&] { return ioctl(fd, FS_IOC_GETFLAGS, &value); }) != 0) {
    *flags = 0;
    return errno == ENOTTY || errno == ENOTSUP || errno == EOPNOTSUPP || errno == EINVAL
               ? 0
               : LastError();
  }
  *flags = static_cast<unsigned>(value);
  return 0;
}
#endif

// Extended attributes (ACLs among them) follow the content, and the new
// file keeps none that the old one did not have: a default ACL of the
// directory gives a new file an ACL of its own, which would open the
// content to whoever it names. One that this process may not set or
// remove, or that the file system will not take, would change the file,
// so it is rewritten in place instead; any other failure fails the file,
// so that no attribute is ever dropped or added in silence.
CreateOutcome CopyExtendedAttributes(int from, int to) {
  std::string names;
  std::string own;
  if (!AttributeNames(from, &names) || !AttributeNames(to, &own)) return CreateOutcome::kFailed;
  for (std::size_t at = 0; at < own.size(); at += std::strlen(own.c_str() + at) + 1) {
    const char* name = own.c_str() + at;
    if (HasName(names, name) && std::strcmp(name, kMarkAttribute) != 0) continue;
    if (Retried([&] { return fremovexattr(to, name); }) != 0 && errno != ENODATA) {
      return RefusedOrFailed();
    }
  }
  std::string value;
  for (std::size_t at = 0; at < names.size(); at += std::strlen(names.c_str() + at) + 1) {
    const char* name = names.c_str() + at;
    // The mark of a pending rewrite belongs to the file being rewritten,
    // not to its new content: a rename that replaces the file ends the
    // rewrite the mark stood for.
    if (std::strcmp(name, kMarkAttribute) == 0) continue;
    ssize_t got = -1;
    for (;;) {
      const ssize_t length = Retried([&] { return fgetxattr(from, name, nullptr, 0); });
      if (length < 0) break;
      value.assign(static_cast<std::size_t>(length), '\0');
      got = Retried([&] { return fgetxattr(from, name, &value[0], value.size()); });
      if (got >= 0 || errno != ERANGE) break;
    }
    if (got < 0) {
      // An attribute removed since the list was read has nothing to copy.
      if (errno == ENODATA) continue;
      return CreateOutcome::kFailed;
    }
    if (Retried([&] {
          return fsetxattr(to, name, value.data(), static_cast<std::size_t>(got), 0);
        }) != 0) {
      return RefusedOrFailed();
    }
  }
  return CreateOutcome::kCreated;
}

#if defined(__linux__)
// The inode flags that the owner of a file may set (chattr), and which a
// rename would otherwise drop or, inherited from the directory, add.
constexpr unsigned kOwnerFlags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL |
                                 FS_NODUMP_FL | FS_NOATIME_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL |
                                 FS_NOCOW_FL | FS_PROJINHERIT_FL | FS_NOCOMP_FL;

CreateOutcome CopyInodeFlags(int from, int to) {
  unsigned wanted = 0;
  unsigned own = 0;
  if (InodeFlags(from, &wanted) != 0 || InodeFlags(to, &own) != 0) return CreateOutcome::kFailed;
  if ((wanted & kOwnerFlags) == (own & kOwnerFlags)) return CreateOutcome::kCreated;
  int value = static_cast<int>((own & ~kOwnerFlags) | (wanted & kOwnerFlags));
  // A file system that keeps flags may still refuse some, or take them in
  // silence and keep others; only what it reports back counts.
  if (Retried([&] { return ioctl(to, FS_IOC_SETFLAGS, &value); }) != 0 ||
      InodeFlags(to, &own) != 0 || (wanted & kOwnerFlags) != (own & kOwnerFlags)) {
    return CreateOutcome::kInPlace;
  }
  return CreateOutcome::kCreated;
}

// False for a directory whose entries can be made but not removed again
// (append-only) or not made at all (immutable): a temporary made there
// would outlive the run. Asked once per directory, which is known by what
// it is and not by its name: a walk names every directory it enters ".".
bool TakesRemovals(const std::string& dir) {
  static std::map<std::pair<dev_t, ino_t>, bool> known;
  // A look by name tells which directory it is; only one not met before
  // is opened for its flags, so that a sweep pays one call a file.
  struct stat st;
  if (Retried([&] { return stat(dir.c_str(), &st); }) != 0) return true;
  const auto found = known.find(std::make_pair(st.st_dev, st.st_ino));
  if (found != known.end()) return found->second;
  const int fd = Retried([&] { return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return true;
  unsigned flags = 0;
  const bool takes = InodeFlags(fd, &flags) != 0 || (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) == 0;
  // Known by what was opened: another directory put under the name in
  // between is asked about again when it is met.
  struct stat opened;
  if (Fstat(fd, &opened) == 0) known.emplace(std::make_pair(opened.st_dev, opened.st_ino), takes);
  close(fd);
  return takes;
}
#else
CreateOutcome CopyInodeFlags(int, int) { return CreateOutcome::kCreated; }
bool TakesRemovals(const std::string&) { return true; }
#endif

}  // namespace posix

int File::ReadMark(const std::string&, bool* marked, std::string* mark) {
  *marked = false;
  mark->clear();
  const int fd = static_cast<int>(handle_);
  // Asked for once into a buffer on the stack, which holds any mark the
  // command sets in a directory of ordinary depth: every source is asked,
  // and almost none has one.
  char small[512];
  ssize_t got = Retried([&] { return fgetxattr(fd, kMarkAttribute, small, sizeof small); });
  if (got >= 0) {
    mark->assign(small, static_cast<std::size_t>(got));
    *marked = true;
    return 0;
  }
  if (errno == ENODATA || KeepsNoAttributes(errno)) return 0;
  if (errno != ERANGE) return LastError();
  *marked = true;
  mark->assign(kMarkMaxSize, '\0');
  got = Retried([&] { return fgetxattr(fd, kMarkAttribute, &(*mark)[0], kMarkMaxSize); });
  if (got < 0) {
    mark->clear();
    // Taken away since the first look: no mark after all.
    if (errno == ENODATA) *marked = false;
    // Longer than any the command sets: a mark all the same, which says
    // nothing the run could act on.
    return errno == ERANGE || errno == ENODATA ? 0 : LastError();
  }
  mark->resize(static_cast<std::size_t>(got));
  return 0;
}

int File::SetMark(const std::string&, const std::string& mark) {
  const int fd = static_cast<int>(handle_);
  if (Retried([&] { return fsetxattr(fd, kMarkAttribute, mark.data(), mark.size(), 0); }) != 0) {
    return LastError();
  }
  // The attribute is the file's metadata, which only a whole flush makes
  // durable.
  return SyncWhole();
}

int File::ClearMark(const std::string&) {
  const int fd = static_cast<int>(handle_);
  if (Retried([&] { return fremovexattr(fd, kMarkAttribute); }) != 0) {
    return errno == ENODATA || KeepsNoAttributes(errno) ? 0 : LastError();
  }
  // A descriptor open for reading flushes the file all the same.
  return SyncWhole();
}

bool KeepsNoMarks(int code) { return code == ErrorCode(ENOTSUP) || code == ErrorCode(EOPNOTSUPP); }

}  // namespace platform
