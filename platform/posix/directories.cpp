// Directories on POSIX systems: whether a name is taken, the listing of a
// directory, the walk into a subdirectory (never through a link) and back
// up to the directory it was entered from, and the flush of its entries.

#include "platform/directories.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/error_codes.h"
#include "platform/posix/internal.h"

namespace platform {

using posix::Fstat;
using posix::LastError;
using posix::Retried;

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

int SyncDirectory(const std::string& dir) {
  const int fd = Retried([&] { return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return LastError();
  int code = 0;
  if (Retried([&] { return fsync(fd); }) != 0) code = LastError();
  close(fd);
  return code;
}

}  // namespace platform
