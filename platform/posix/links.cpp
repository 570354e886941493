// The symbolic links among the sources of a sweep on POSIX systems: which
// file a link leads to, and whether the sweep may follow it there, by who
// owns the link and whether the file lies in the tree swept.

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/files.h"
#include "platform/posix/internal.h"

namespace platform {

using posix::EffectiveUser;
using posix::Fstat;
using posix::KnowsItsUser;
using posix::LastError;
using posix::Retried;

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

}  // namespace platform
