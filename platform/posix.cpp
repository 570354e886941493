// The platform layer on POSIX systems.

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "platform/platform.h"

namespace platform {

namespace {

// Codes with a message of their own in the command's error table. A native
// number that happens to equal one of them must not borrow its message.
bool HasOwnMessage(int code) {
  return (code >= 2 && code <= 5) || code == 100 || code == 101 || code == 106;
}

// The code of the last failed call.
int LastError() { return ErrorCode(errno); }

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
      return 2;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return 3;
    case EMFILE:
    case ENFILE:
      return 4;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
      return 5;
    case EBADF:
      return 6;
    case ENOMEM:
      return 8;
    case EBUSY:
    case ETXTBSY:
      return 32;
    case EEXIST:
      return 80;
    case EINVAL:
      return 87;
    case ENOSPC:
    case EDQUOT:
      return 101;
    case EPIPE:
      return 109;
    case EFBIG:
      return 223;
    case EIO:
      return 1117;
    default:
      // Any other number is shown as the system gave it, unless it would be
      // mistaken for one of the table's own codes.
      return HasOwnMessage(native_error) ? 1117 : native_error;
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

std::string CurrentDirectory() {
  std::string buffer(PATH_MAX, '\0');
  for (;;) {
    if (getcwd(&buffer[0], buffer.size()) != nullptr) {
      buffer.resize(std::strlen(buffer.c_str()));
      return buffer;
    }
    if (errno != ERANGE) return std::string();
    buffer.resize(buffer.size() * 2);
  }
}

bool IsExistingNonDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool ListDirectory(const std::string& dir, std::vector<DirEntry>& entries) {
  DIR* stream = opendir(dir.c_str());
  if (stream == nullptr) return false;
  const int dir_fd = dirfd(stream);
  while (const struct dirent* ent = readdir(stream)) {
    DirEntry entry;
    entry.name = ent->d_name;
    if (entry.name == "." || entry.name == "..") continue;
    // Names that start with a dot are the POSIX way of hiding a file.
    entry.hidden = entry.name[0] == '.';
    if (ent->d_type == DT_REG) {
      entry.other = false;
    } else if (ent->d_type == DT_LNK || ent->d_type == DT_UNKNOWN) {
      // A link counts as what it leads to; a dangling one leads nowhere.
      struct stat st;
      entry.other = fstatat(dir_fd, ent->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode);
    } else {
      entry.other = true;
    }
    entries.push_back(std::move(entry));
  }
  closedir(stream);
  return true;
}

File::~File() { Close(); }

int File::OpenRead(const std::string& path) {
  Close();
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return LastError();
  handle_ = fd;
  return 0;
}

int File::CreateTruncate(const std::string& path) {
  Close();
  int fd;
  do {
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return LastError();
  handle_ = fd;
  return 0;
}

int File::Read(void* buffer, std::size_t size, std::size_t* got) {
  *got = 0;
  ssize_t n;
  do {
    n = read(static_cast<int>(handle_), buffer, size);
  } while (n < 0 && errno == EINTR);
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

int File::Close() {
  if (handle_ == kNoHandle) return 0;
  const int fd = static_cast<int>(handle_);
  handle_ = kNoHandle;
  // The descriptor is gone after close() whatever it returns, so an EINTR
  // is not retried: a retry could close a descriptor opened meanwhile.
  if (close(fd) != 0 && errno != EINTR) return LastError();
  return 0;
}

int WriteStandardOutput(const void* buffer, std::size_t size) {
  return WriteAll(STDOUT_FILENO, buffer, size, nullptr);
}

std::string ExecutableName(const char* argv0) {
  std::string path(PATH_MAX, '\0');
  const ssize_t n = readlink("/proc/self/exe", &path[0], path.size());
  if (n > 0 && static_cast<std::size_t>(n) < path.size()) {
    path.resize(static_cast<std::size_t>(n));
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
