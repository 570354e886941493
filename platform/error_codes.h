// The error codes of the command's own code space, which every platform
// call reports a failure in, and the mapping onto them of the system's
// numbers. Where Windows has an error of the same meaning, its number is the
// code, so "I/O error 32" reads the same wherever the command runs; the
// table in doc/errors.md shows which native errors map onto each.

#ifndef TEXSNIP_PLATFORM_ERROR_CODES_H_
#define TEXSNIP_PLATFORM_ERROR_CODES_H_

namespace platform {

/// The codes with a message of their own in the command's error table.
/// A name that leads nowhere: the entry is missing.
constexpr int kFileNotFound = 2;
/// A name that leads nowhere on the way (a component that is missing or
/// no directory, a name too long, a loop of links) or that the system
/// cannot take: "Invalid filename".
constexpr int kPathNotFound = 3;
/// The process has no descriptor left.
constexpr int kTooManyOpenFiles = 4;
/// Refused: the rights, a read-only bit, flag or mount, or a directory
/// that may not be written.
constexpr int kAccessDenied = 5;
/// A file that ends before the bytes that should be there.
constexpr int kReadBeyondEnd = 100;
/// No room left on the disk, or in the user's quota.
constexpr int kDiskFull = 101;
/// Kept for the table, which has always had a message for it.
constexpr int kInvalidNumericInput = 106;

/// The codes that show as "I/O error" and their number.
constexpr int kInvalidHandle = 6;
constexpr int kNotEnoughMemory = 8;
/// Another program holds the file in a way that refuses this open.
constexpr int kSharingViolation = 32;
constexpr int kFileExists = 80;
constexpr int kInvalidParameter = 87;
/// The reader at the other end of a pipe has gone.
constexpr int kBrokenPipe = 109;
constexpr int kFileTooLarge = 223;
/// The device failed, or the system gave a number that would otherwise
/// borrow the message of one of the codes above.
constexpr int kDeviceError = 1117;

/// Maps a native error number (errno, or a Win32 error code) onto the
/// command's code space.
int ErrorCode(int native_error);

}  // namespace platform

#endif  // TEXSNIP_PLATFORM_ERROR_CODES_H_
