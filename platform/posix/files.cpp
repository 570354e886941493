// Files on POSIX systems, through their descriptors: the opens the sweep
// and the rewrite make, reads and writes that take interrupted calls in
// their stride, the versions and keys that tell files apart, copies and
// removals.

#include "platform/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/fs.h>
#endif

#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/posix/internal.h"

namespace platform {

using posix::Fstat;
using posix::LastError;
using posix::Retried;
using posix::Unlink;
using posix::WriteAll;

namespace posix {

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

int Unlink(const char* path) {
  bool retried = false;
  for (;;) {
    if (unlink(path) == 0 || errno == ENOENT) return 0;
    if (errno == EINTR) continue;
    if (retried) return LastError();
    retried = true;
  }
}

}  // namespace posix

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
  if (const int code = posix::InodeFlags(static_cast<int>(handle_), &flags)) return code;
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

int File::Key(FileKey* key, std::uint64_t* links) {
  struct stat st;
  if (Fstat(handle_, &st) != 0) return LastError();
  key->device = static_cast<std::uint64_t>(st.st_dev);
  key->inode = static_cast<std::uint64_t>(st.st_ino);
  if (links != nullptr) *links = static_cast<std::uint64_t>(st.st_nlink);
  return 0;
}

int File::Version(FileVersion* version) {
  struct stat st;
  if (Fstat(handle_, &st) != 0) return LastError();
  *version = VersionFrom(st);
  return 0;
}

int File::Close() {
  if (handle_ == kNoHandle) return 0;
  const int fd = static_cast<int>(handle_);
  handle_ = kNoHandle;
  // The descriptor is gone after close() whatever it returns, so an EINTR
  // is not retried: a retry could close a descriptor opened meanwhile.
  if (close(fd) != 0 && errno != EINTR) return LastError();
  return 0;
}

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

}  // namespace platform
