// The mapping of errno values onto the command's error codes.

#include <errno.h>

#include "platform/error_codes.h"
#include "platform/internal.h"

namespace platform {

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

}  // namespace platform
