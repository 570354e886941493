// The standard streams on POSIX systems, which take the command's bytes as
// they are.

#include <unistd.h>

#include <cstddef>

#include "platform/posix/internal.h"
#include "platform/process.h"

namespace platform {

using posix::WriteAll;

int WriteStandardOutput(const void* buffer, std::size_t size) {
  return WriteAll(STDOUT_FILENO, buffer, size, nullptr);
}

int WriteStandardError(const void* buffer, std::size_t size) {
  return WriteAll(STDERR_FILENO, buffer, size, nullptr);
}

}  // namespace platform
