// Paths on POSIX systems: a path is absolute from its first slash, and
// resolved by the system's own rules.

#include "platform/paths.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "platform/posix/internal.h"

namespace platform {

using posix::LastError;
using posix::Retried;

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

}  // namespace platform
