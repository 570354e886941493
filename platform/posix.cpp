// The platform layer on POSIX systems.

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/fs.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <utility>

#include "platform/internal.h"
#include "platform/platform.h"

namespace platform {

namespace {

void InstallTemporaryCleanup();

// The code of the last failed call.
int LastError() { return ErrorCode(errno); }

// Retries a call that a signal interrupted before it did anything: an
// interrupted call is never a failure.
template <typename Call>
auto Retried(Call call) -> decltype(call()) {
  decltype(call()) n;
  do {
    n = call();
  } while (n < 0 && errno == EINTR);
  return n;
}

int Fstat(std::intptr_t handle, struct stat* st) {
  return Retried([&] { return fstat(static_cast<int>(handle), st); });
}

std::string LastComponent(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int ErrorCode(int native_error) {
  // Where the other platform has an error of the same meaning, its number is
  // used, so "I/O error 32" reads the same wherever the command runs.
  switch (native_error) {
    case 0:
      return 0;
    case ENOENT:
      return kFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return kPathNotFound;
    case EMFILE:
    case ENFILE:
      return kTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
      return kAccessDenied;
    case EBADF:
      return kInvalidHandle;
    case ENOMEM:
      return kNotEnoughMemory;
    case EBUSY:
    case ETXTBSY:
      return kSharingViolation;
    case EEXIST:
      return kFileExists;
    case EINVAL:
      return kInvalidParameter;
    case ENOSPC:
    case EDQUOT:
      return kDiskFull;
    case EPIPE:
      return kBrokenPipe;
    case EFBIG:
      return kFileTooLarge;
    case EIO:
      return kDeviceError;
    default:
      // Any other number is shown as the system gave it, unless it would be
      // mistaken for one of the table's own codes.
      return HasOwnMessage(native_error) ? kDeviceError : native_error;
  }
}

std::vector<std::string> CommandLineArguments(int argc, char** argv,
                                              CommandLineSplitter /*splitter*/) {
  // The shell has already split the line; there is nothing left to parse.
  return std::vector<std::string>(argv, argv + argc);
}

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

int EntryExists(const std::string& path, bool* exists) {
  struct stat st;
  *exists = Retried([&] { return lstat(path.c_str(), &st); }) == 0;
  if (*exists || errno == ENOENT || errno == ENOTDIR) return 0;
  return LastError();
}

int IsExistingNonDirectory(const std::string& path, bool* exists) {
  *exists = false;
  struct stat st;
  if (Retried([&] { return stat(path.c_str(), &st); }) == 0) {
    *exists = !S_ISDIR(st.st_mode);
    return 0;
  }
  switch (errno) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
    case EACCES:
      return 0;
    default:
      // An I/O error is no answer: the file may well be there.
      return LastError();
  }
}

namespace {

// Calls `visit(dir_fd, name)` for each name in `dir` but "." and "..", until
// it returns an error code; returns that code, or the code of a failure to
// open or read the listing, or 0 at the listing's normal end.
template <typename Visit>
int ForEachName(const std::string& dir, Visit visit) {
  DIR* stream;
  do {
    stream = opendir(dir.c_str());
  } while (stream == nullptr && errno == EINTR);
  if (stream == nullptr) return LastError();
  const int dir_fd = dirfd(stream);
  int code = 0;
  for (;;) {
    // readdir tells its end from a failure only through errno.
    errno = 0;
    const struct dirent* ent = readdir(stream);
    if (ent == nullptr) {
      if (errno == EINTR) continue;
      if (errno != 0) code = LastError();
      break;
    }
    const char* name = ent->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    code = visit(dir_fd, *ent);
    if (code != 0) break;
  }
  closedir(stream);
  return code;
}

}  // namespace

int ListDirectory(const std::string& dir, std::vector<DirEntry>& entries) {
  return ForEachName(dir, [&](int dir_fd, const struct dirent& ent) {
    DirEntry entry;
    entry.name = ent.d_name;
    // Names that start with a dot are the POSIX way of hiding a file.
    entry.hidden = entry.name[0] == '.';
    if (ent.d_type == DT_REG) {
      entry.other = false;
    } else if (ent.d_type == DT_DIR) {
      entry.other = true;
      entry.directory = true;
    } else if (ent.d_type == DT_LNK || ent.d_type == DT_UNKNOWN) {
      entry.link = ent.d_type == DT_LNK;
      if (ent.d_type == DT_UNKNOWN) {
        // A file system that gives no type in the listing: only a look at
        // the entry itself tells a directory from a link to one. An entry
        // that cannot be looked at is taken for a link, which the sweep
        // judges before it follows.
        struct stat own;
        if (Retried([&] { return fstatat(dir_fd, ent.d_name, &own, AT_SYMLINK_NOFOLLOW); }) == 0) {
          entry.directory = S_ISDIR(own.st_mode);
          entry.link = S_ISLNK(own.st_mode);
        } else {
          entry.link = true;
        }
      }
      // A link counts as what it leads to; a dangling one, or a loop, leads
      // nowhere. Failing to look for any other reason is not "nowhere": the
      // file may be a source whose blocks would then stay in it.
      struct stat st;
      const int result = Retried([&] { return fstatat(dir_fd, ent.d_name, &st, 0); });
      if (result != 0 && errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
        return LastError();
      }
      entry.other = result != 0 || !S_ISREG(st.st_mode);
    } else {
      entry.other = true;
    }
    entries.push_back(std::move(entry));
    return 0;
  });
}

int EnterDirectory(const std::string& name) {
  // Opened first, without following a link, so that a link swapped in for
  // the directory since it was listed cannot lead the walk elsewhere.
  const int fd =
      Retried([&] { return open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) return errno == ELOOP || errno == ENOTDIR ? kPathNotFound : LastError();
  const int result = Retried([&] { return fchdir(fd); });
  const int code = result != 0 ? LastError() : 0;
  close(fd);
  return code;
}

int HeldDirectory::Hold() {
  struct stat st;
  if (Retried([&] { return stat(".", &st); }) != 0) return LastError();
  device_ = static_cast<std::uint64_t>(st.st_dev);
  inode_ = static_cast<std::uint64_t>(st.st_ino);
  return 0;
}

int HeldDirectory::Return() const {
  // Up by "..", which is no link, and only into the directory held: one
  // moved since the walk entered it has another parent now, and the walk
  // must not go on from there as if it were back where it started.
  const int fd = Retried([&] { return open("..", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return LastError();
  struct stat st;
  int code = Fstat(fd, &st) != 0 ? LastError() : 0;
  if (code == 0 && (static_cast<std::uint64_t>(st.st_dev) != device_ ||
                    static_cast<std::uint64_t>(st.st_ino) != inode_)) {
    code = kPathNotFound;
  }
  if (code == 0 && Retried([&] { return fchdir(fd); }) != 0) code = LastError();
  close(fd);
  return code;
}

int ListNames(const std::string& dir, std::vector<std::string>* names) {
  return ForEachName(dir, [&](int, const struct dirent& ent) {
    names->push_back(ent.d_name);
    return 0;
  });
}

File::~File() { Close(); }

int File::OpenRead(const std::string& path) {
  Close();
  const int fd = Retried([&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return LastError();
  handle_ = fd;
  return 0;
}

int File::OpenForRewrite(const std::string& path) {
  Close();
  const int fd =
      Retried([&] { return open(path.c_str(), O_RDWR | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666); });
  if (fd < 0) return LastError();
  handle_ = fd;
  return 0;
}

int File::OpenExisting(const std::string& path) {
  Close();
  const int fd = Retried([&] { return open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC); });
  if (fd < 0) return LastError();
  handle_ = fd;
  return 0;
}

int File::OpenRegular(const std::string& path, bool* regular, const Listed* listed) {
  Close();
  *regular = false;
  // Non-blocking, so that a pipe put in place of a source after the
  // listing opens at once instead of waiting for a writer, and is then
  // passed over like any entry that is no file. A source listed as a file
  // of its own is opened only as that entry: a link put in its place since
  // fails as a loop does.
  const int own_entry = listed != nullptr && !listed->link ? O_NOFOLLOW : 0;
  const int fd = Retried(
      [&] { return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | own_entry); });
  // A loop of links, or a socket, is no file either.
  if (fd < 0) return errno == ELOOP || errno == ENXIO ? 0 : LastError();
  struct stat st;
  if (Fstat(fd, &st) != 0) {
    const int code = LastError();
    close(fd);
    return code;
  }
  const bool elsewhere = listed != nullptr && listed->link &&
                         !(FileKey{static_cast<std::uint64_t>(st.st_dev),
                                   static_cast<std::uint64_t>(st.st_ino)} == listed->target);
  if (!S_ISREG(st.st_mode) || elsewhere) {
    close(fd);
    return 0;
  }
  handle_ = fd;
  *regular = true;
  return 0;
}

namespace {

// The effective user, or -1 where it cannot be told. geteuid cannot fail,
// so a fault in it (as a tracer can make one) would pass for a user;
// getresuid reports one. No file is then known to be this user's, and none
// is passed over as another's.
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

namespace {

#if defined(__linux__)
// The inode flags of an open file or directory; 0 where the file system
// keeps none.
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

}  // namespace

int File::CheckWritable(const std::string& path) {
  // The same checks that opening for writing makes (permission bits, ACLs,
  // an immutable flag, a read-only mount), without the open itself: a file
  // opened for writing shows a watcher a write when it is closed, even if
  // nothing was written.
  static const bool same_ids = geteuid() == getuid() && getegid() == getgid();
  const int result = Retried([&] {
    return same_ids ? access(path.c_str(), W_OK)
                    : faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS);
  });
  if (result != 0) return LastError();
#if defined(__linux__)
  // An append-only file may be opened for appending alone, which access()
  // does not tell.
  unsigned flags = 0;
  if (const int code = InodeFlags(static_cast<int>(handle_), &flags)) return code;
  if ((flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0) return ErrorCode(EPERM);
#endif
  return 0;
}

int File::Read(void* buffer, std::size_t size, std::size_t* got) {
  *got = 0;
  const ssize_t n = Retried([&] { return read(static_cast<int>(handle_), buffer, size); });
  if (n < 0) return LastError();
  *got = static_cast<std::size_t>(n);
  return 0;
}

namespace {

int WriteAll(int fd, const void* buffer, std::size_t size, std::size_t* written) {
  const char* bytes = static_cast<const char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, bytes + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (written != nullptr) *written = done;
      return LastError();
    }
    if (n == 0) {
      if (written != nullptr) *written = done;
      return ErrorCode(EIO);
    }
    done += static_cast<std::size_t>(n);
  }
  if (written != nullptr) *written = done;
  return 0;
}

}  // namespace

int File::Write(const void* buffer, std::size_t size, std::size_t* written) {
  return WriteAll(static_cast<int>(handle_), buffer, size, written);
}

int File::ReadAt(void* buffer, std::size_t size, std::uint64_t offset, std::size_t* got) {
  *got = 0;
  const ssize_t n = Retried(
      [&] { return pread(static_cast<int>(handle_), buffer, size, static_cast<off_t>(offset)); });
  if (n < 0) return LastError();
  *got = static_cast<std::size_t>(n);
  return 0;
}

int File::WriteAt(const void* buffer, std::size_t size, std::uint64_t offset) {
  const char* bytes = static_cast<const char*>(buffer);
  while (size > 0) {
    const ssize_t n = pwrite(static_cast<int>(handle_), bytes, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return LastError();
    if (n == 0) return ErrorCode(EIO);
    bytes += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return 0;
}

int File::Truncate(std::uint64_t size) {
  const int fd = static_cast<int>(handle_);
  return Retried([&] { return ftruncate(fd, static_cast<off_t>(size)); }) == 0 ? 0 : LastError();
}

int File::Size(std::uint64_t* size) {
  struct stat st;
  if (Fstat(handle_, &st) != 0) return LastError();
  *size = static_cast<std::uint64_t>(st.st_size);
  return 0;
}

void File::StartWriteBack() {
#if defined(__linux__)
  sync_file_range(static_cast<int>(handle_), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

int File::Sync() {
  return Retried([&] { return fdatasync(static_cast<int>(handle_)); }) == 0 ? 0 : LastError();
}

int File::SyncWhole() {
  return Retried([&] { return fsync(static_cast<int>(handle_)); }) == 0 ? 0 : LastError();
}

int File::SyncFileSystem() {
#if defined(__linux__)
  // Linux reports write-back errors from syncfs since 5.8; an older kernel
  // may miss one, which the caller's check file by file would then miss too.
  return Retried([&] { return syncfs(static_cast<int>(handle_)); }) == 0 ? 0 : LastError();
#else
  return ErrorCode(ENOSYS);
#endif
}

namespace {

FileVersion VersionFrom(const struct stat& st) {
  FileVersion version;
  version.device = static_cast<std::uint64_t>(st.st_dev);
  version.file = static_cast<std::uint64_t>(st.st_ino);
  version.size = static_cast<std::uint64_t>(st.st_size);
  version.modified_ns =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  version.changed_ns =
      static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return version;
}

}  // namespace

bool OnlyMarkedSince(const FileVersion& before, const FileVersion& after) {
  // An attribute moves the change time alone.
  return before.Key() == after.Key() && before.size == after.size &&
         before.modified_ns == after.modified_ns;
}

int VersionOf(const std::string& path, FileVersion* version) {
  struct stat st;
  if (Retried([&] { return stat(path.c_str(), &st); }) != 0) return LastError();
  *version = VersionFrom(st);
  return 0;
}

namespace {

#if defined(O_PATH)
// A directory opened only to walk through it: no read permission needed.
constexpr int kWalkOnly = O_PATH;
#else
constexpr int kWalkOnly = O_RDONLY;
#endif

// The answers that say a name leads to no file, rather than that the
// system failed to tell.
bool LeadsNowhere(int error) {
  return error == ENOENT || error == ENOTDIR || error == ELOOP || error == ENAMETOOLONG;
}

// The text of the link `name` in the directory `dir_fd` (with an empty
// name, of the link that `dir_fd` holds), `size` the length that lstat
// gave it, which a link in /proc does not tell.
int LinkText(int dir_fd, const char* name, std::size_t size, std::string* text) {
  for (std::size_t room = std::max<std::size_t>(size + 1, 256);; room *= 2) {
    text->resize(room);
    const ssize_t n = Retried([&] { return readlinkat(dir_fd, name, &(*text)[0], room); });
    if (n < 0) return LastError();
    if (static_cast<std::size_t>(n) < room) {
      text->resize(static_cast<std::size_t>(n));
      return 0;
    }
  }
}

// Reads the link `name` of the working directory into `*link` (what lstat
// gives) and `*text`; a name that is no link now leaves `*text` empty.
int ReadLink(const std::string& name, struct stat* link, std::string* text) {
  text->clear();
#if defined(O_PATH)
  // The link is held while it is looked at and read, so that its owner and
  // its text are those of one link, whoever renames another into its place
  // meanwhile.
  const int fd = Retried([&] { return open(name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) return LastError();
  int code = Fstat(fd, link) != 0 ? LastError() : 0;
  if (code == 0 && S_ISLNK(link->st_mode)) {
    code = LinkText(fd, "", static_cast<std::size_t>(link->st_size), text);
  }
  close(fd);
  return code;
#else
  if (Retried([&] { return lstat(name.c_str(), link); }) != 0) return LastError();
  if (!S_ISLNK(link->st_mode)) return 0;
  return LinkText(AT_FDCWD, name.c_str(), static_cast<std::size_t>(link->st_size), text);
#endif
}

// Whether the regular file `target` is the one at the absolute path
// `path` and lies in the directory `top` or, with `below`, anywhere under
// it. The path is walked from the root one directory at a time, never
// through a link, and each directory is told by what it is rather than by
// its name: whatever the path said when it was made, what is found is
// where the file is now.
int LiesInTree(const std::string& path, const FileKey& target, const FileKey& top, bool below,
               bool* inside) {
  *inside = false;
  if (path.empty() || path[0] != '/') return 0;
  int dir = Retried([&] { return open("/", kWalkOnly | O_DIRECTORY | O_CLOEXEC); });
  if (dir < 0) return LastError();
  int code = 0;
  bool under_top = false;
  for (std::size_t at = 1;;) {
    struct stat st;
    if (Fstat(dir, &st) != 0) {
      code = LastError();
      break;
    }
    const bool is_top = static_cast<std::uint64_t>(st.st_dev) == top.device &&
                        static_cast<std::uint64_t>(st.st_ino) == top.inode;
    under_top = under_top || is_top;
    const std::size_t slash = path.find('/', at);
    const std::string component = path.substr(at, slash == std::string::npos ? slash : slash - at);
    if (slash == std::string::npos) {
      if (Retried([&] { return fstatat(dir, component.c_str(), &st, AT_SYMLINK_NOFOLLOW); }) != 0) {
        code = LeadsNowhere(errno) || errno == EACCES ? 0 : LastError();
        break;
      }
      *inside = S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_dev) == target.device &&
                static_cast<std::uint64_t>(st.st_ino) == target.inode &&
                (below ? under_top : is_top);
      break;
    }
    const int next = Retried([&] {
      return openat(dir, component.c_str(), kWalkOnly | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    });
    if (next < 0) {
      code = LeadsNowhere(errno) || errno == EACCES ? 0 : LastError();
      break;
    }
    close(dir);
    dir = next;
    at = slash + 1;
  }
  close(dir);
  return code;
}

}  // namespace

int JudgeLink(const std::string& name, const FileKey& top, bool below, LinkTrust* trust,
              FileKey* target) {
  *trust = LinkTrust::kNoFile;
  *target = FileKey();
  struct stat link;
  std::string text;
  if (const int code = ReadLink(name, &link, &text)) return code;
  if (!S_ISLNK(link.st_mode)) return 0;
  // The text is followed from the directory that holds the link, the
  // working directory, as the open of the source will follow it.
  struct stat file;
  if (Retried([&] { return stat(text.c_str(), &file); }) != 0) {
    return LeadsNowhere(errno) ? 0 : LastError();
  }
  if (!S_ISREG(file.st_mode)) return 0;
  target->device = static_cast<std::uint64_t>(file.st_dev);
  target->inode = static_cast<std::uint64_t>(file.st_ino);
  // The owner of the link, not of the directory: in a directory that
  // others may write, the kernel's rule for sticky directories would trust
  // a link of the directory's owner, and root's run in a user's directory
  // would follow that user's link anywhere.
  if (KnowsItsUser() && link.st_uid == EffectiveUser()) {
    *trust = LinkTrust::kOurs;
    return 0;
  }
  std::unique_ptr<char, decltype(&free)> real(nullptr, &free);
  do {
    real.reset(realpath(text.c_str(), nullptr));
  } while (!real && errno == EINTR);
  bool inside = false;
  if (real) {
    if (const int code = LiesInTree(real.get(), *target, top, below, &inside)) return code;
  } else if (!LeadsNowhere(errno) && errno != EACCES) {
    return LastError();
  }
  *trust = inside ? LinkTrust::kInside : LinkTrust::kForeign;
  return 0;
}

int File::Version(FileVersion* version) {
  struct stat st;
  if (Fstat(handle_, &st) != 0) return LastError();
  *version = VersionFrom(st);
  return 0;
}

int CopyLeadingBytes(File& from, File& to, std::uint64_t size) {
  const int in = static_cast<int>(from.handle_);
  const int out = static_cast<int>(to.handle_);
  std::uint64_t done = 0;
#if defined(__linux__)
  // The kernel moves the bytes from page cache to page cache, with no copy
  // through this process; it refuses where the two files cannot be paired
  // (another file system on an old kernel, say), and a plain copy follows.
  while (done < size) {
    off_t offset = static_cast<off_t>(done);
    const ssize_t n = copy_file_range(
        in, &offset, out, nullptr,
        static_cast<std::size_t>(std::min<std::uint64_t>(size - done, std::uint64_t{1} << 30)), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && done == 0 &&
        (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
      break;
    }
    if (n < 0) return LastError();
    if (n == 0) return ErrorCode(EIO);  // the file is shorter than it was
    done += static_cast<std::uint64_t>(n);
  }
#endif
  char buffer[64 * 1024];
  while (done < size) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(size - done, sizeof buffer));
    const ssize_t n = Retried([&] { return pread(in, buffer, want, static_cast<off_t>(done)); });
    if (n < 0) return LastError();
    if (n == 0) return ErrorCode(EIO);
    if (const int code = WriteAll(out, buffer, static_cast<std::size_t>(n), nullptr)) return code;
    done += static_cast<std::uint64_t>(n);
  }
  return 0;
}

int File::Key(FileKey* key, std::uint64_t* links) {
  struct stat st;
  if (Fstat(handle_, &st) != 0) return LastError();
  key->device = static_cast<std::uint64_t>(st.st_dev);
  key->inode = static_cast<std::uint64_t>(st.st_ino);
  if (links != nullptr) *links = static_cast<std::uint64_t>(st.st_nlink);
  return 0;
}

namespace {

// unlink, retried when a signal interrupts it and once more when it fails
// otherwise; a name already gone counts as removed.
int Unlink(const char* path) {
  bool retried = false;
  for (;;) {
    if (unlink(path) == 0 || errno == ENOENT) return 0;
    if (errno == EINTR) continue;
    if (retried) return LastError();
    retried = true;
  }
}

}  // namespace

int RemoveIfStill(const std::string& path, const FileKey& key) {
  // The look and the removal are made once more after a failure of
  // either, as Unlink retries a failed removal.
  int code = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    struct stat st;
    if (Retried([&] { return lstat(path.c_str(), &st); }) != 0) {
      if (errno == ENOENT) return 0;
      code = LastError();
      continue;
    }
    if (static_cast<std::uint64_t>(st.st_dev) != key.device ||
        static_cast<std::uint64_t>(st.st_ino) != key.inode) {
      return 0;
    }
    if (Retried([&] { return unlink(path.c_str()); }) == 0 || errno == ENOENT) return 0;
    code = LastError();
  }
  return code;
}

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

namespace {

// The extended attribute that marks a file whose rewrite through itself
// is pending. A user attribute, which anyone who may write the file may
// set, and so a mark is only ever trusted as far as the journal it names.
constexpr char kMarkAttribute[] = "user.texsnip.journal";

// True for the refusals of a file system that keeps no user attributes.
bool KeepsNoAttributes(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }

}  // namespace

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

int File::Close() {
  if (handle_ == kNoHandle) return 0;
  const int fd = static_cast<int>(handle_);
  handle_ = kNoHandle;
  // The descriptor is gone after close() whatever it returns, so an EINTR
  // is not retried: a retry could close a descriptor opened meanwhile.
  if (close(fd) != 0 && errno != EINTR) return LastError();
  return 0;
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

}  // namespace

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

int WriteStandardOutput(const void* buffer, std::size_t size) {
  return WriteAll(STDOUT_FILENO, buffer, size, nullptr);
}

int WriteStandardError(const void* buffer, std::size_t size) {
  return WriteAll(STDERR_FILENO, buffer, size, nullptr);
}

int ResolvePath(const std::string& path, std::string* resolved) {
  // Most entries are no links, and their own path leads to them directly;
  // this spares a sweep two system calls a file.
  struct stat st;
  if (Retried([&] { return lstat(path.c_str(), &st); }) == 0 && !S_ISLNK(st.st_mode) &&
      path.find('/') == std::string::npos) {
    *resolved = path;
    return 0;
  }
  std::unique_ptr<char, decltype(&free)> real(nullptr, &free);
  do {
    real.reset(realpath(path.c_str(), nullptr));
  } while (!real && errno == EINTR);
  if (!real) return LastError();
  *resolved = real.get();
  return 0;
}

bool IsAbsolutePath(const std::string& path) { return !path.empty() && path[0] == '/'; }

std::string DirectoryOf(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

int SyncDirectory(const std::string& dir) {
  const int fd = Retried([&] { return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return LastError();
  int code = 0;
  if (Retried([&] { return fsync(fd); }) != 0) code = LastError();
  close(fd);
  return code;
}

namespace {

// A temporary in flight, as the signal handler removes it.
struct Tracked {
  dev_t device;  // the file made, the only one the handler may remove
  ino_t inode;
  char* path;
};
TemporarySlots<Tracked> g_temporaries;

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

}  // namespace

namespace {

// The random part of a temporary's name as mkostemp takes it, to be filled
// in with letters and digits.
constexpr char kRandomPart[] = "XXXXXX";
static_assert(sizeof kRandomPart - 1 == kTemporaryRandomSize, "mkostemp's random part");

bool IsRandomCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

}  // namespace

int RemoveLeftTemporaries(const std::string& dir, std::size_t* removed) {
  *removed = 0;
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
        Retried([&] { return flock(fd, LOCK_EX | LOCK_NB); }) == 0 &&
        RemoveIfStill(path, FileKey{static_cast<std::uint64_t>(st.st_dev),
                                    static_cast<std::uint64_t>(st.st_ino)}) == 0) {
      ++*removed;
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

namespace {

// A temporary goes by its name, which another program may have given to a
// file of its own since: only the file made here goes. A name that cannot
// even be looked at is removed as it is, since a temporary left behind by
// the failed look would stay for good, and a swap would have to come at
// that very moment besides.
int RemoveTemporary(const std::string& path, const FileKey& key) {
  return RemoveIfStill(path, key) == 0 ? 0 : Unlink(path.c_str());
}

}  // namespace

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
