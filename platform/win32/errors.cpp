// The mapping of Win32 error codes onto the command's error codes.

#include "platform/error_codes.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "platform/internal.h"

namespace platform {

namespace {

// A quota that runs out, which mingw's headers do not name.
constexpr int kDiskQuotaExceeded = 1295;

}  // namespace

int ErrorCode(int native_error) {
  // The POSIX layer maps its errno values onto these same numbers, so a
  // message reads the same wherever the command runs.
  switch (native_error) {
    case ERROR_SUCCESS:
      return 0;
    case ERROR_FILE_NOT_FOUND:
      return kFileNotFound;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_DIRECTORY:
      return kPathNotFound;
    case ERROR_TOO_MANY_OPEN_FILES:
      return kTooManyOpenFiles;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      return kAccessDenied;
    case ERROR_INVALID_HANDLE:
      return kInvalidHandle;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return kNotEnoughMemory;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return kSharingViolation;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return kFileExists;
    case ERROR_INVALID_PARAMETER:
      return kInvalidParameter;
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL:
    case kDiskQuotaExceeded:
      return kDiskFull;
    // A reader that has gone away reads as EPIPE does on POSIX.
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
      return kBrokenPipe;
    case ERROR_FILE_TOO_LARGE:
      return kFileTooLarge;
    case ERROR_IO_DEVICE:
    case ERROR_CRC:
      return kDeviceError;
    default:
      // Windows numbers 100, 101 and 106 are semaphore errors, which must
      // not read "Read beyond end of file" or "Disk full".
      return HasOwnMessage(native_error) ? kDeviceError : native_error;
  }
}

}  // namespace platform
