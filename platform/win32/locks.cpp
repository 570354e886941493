// The locks between runs of the command on Windows: a named mutex for a
// directory, and a lock of one byte far past the end of a file.

#include "platform/locks.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which the security API needs to have seen.
#include <sddl.h>

#include <cstdint>
#include <cwchar>
#include <string>

#include "platform/files.h"
#include "platform/win32/internal.h"

namespace platform {

using win32::AsHandle;
using win32::At;
using win32::LastError;
using win32::SystemPath;

// Windows cannot lock a directory as a file (byte-range locks belong to a
// file's data, and a directory's handle refuses them), and a lock file
// would write in the user's directory, fail in one that may not be
// written and be left behind by a run that is killed; so the lock is a
// named mutex, which the system lets go with the process, and whose name is
// the directory's identity: the serial
// number of its volume and its file index, the same whichever path, link or
// short name leads to it. A file index that another directory shares (the
// 128-bit identities of ReFS cut to 64 bits) only makes one run wait for
// another that it need not have waited for.
//
// The name lies in the global namespace, so that runs in other sessions
// (another user switched in, a remote desktop, a service) are kept out of
// the directory as well; any user may create a mutex there, and every user
// may wait on this one, so that runs of different users take turns in a
// shared directory as they do with the lock of a directory on Linux. A name
// that another program has taken for something else, or for a mutex this
// user may not wait on, fails the call with its error code instead of
// letting the run wait for ever; a program that holds the mutex itself
// makes the run wait, as one that holds the lock of a directory would.
//
// A mutex belongs to the thread that took it: the lock must be released on
// the thread that took it, and a second Take by that same thread does not
// wait for the first. A run that ends without releasing it (killed, say)
// leaves it abandoned, which the next one takes as its own.
namespace {

void ReleaseDirectoryLock(std::intptr_t* handle) {
  if (*handle == -1) return;
  ReleaseMutex(AsHandle(*handle));
  CloseHandle(AsHandle(*handle));
  *handle = -1;
}

// Lets every user wait on the mutex and release it once it is theirs;
// nothing more, so that no one can change its rights or its state.
SECURITY_ATTRIBUTES* MutexSecurity(DWORD* error) {
  static_assert((SYNCHRONIZE | MUTEX_MODIFY_STATE) == 0x00100001, "the rights below");
  static PSECURITY_DESCRIPTOR descriptor = [] {
    PSECURITY_DESCRIPTOR made = nullptr;
    return ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;0x00100001;;;WD)",
                                                                SDDL_REVISION_1, &made, nullptr)
               ? made
               : nullptr;
  }();
  static SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
  if (descriptor == nullptr) {
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  return &attributes;
}

}  // namespace

DirectoryLock::~DirectoryLock() { ReleaseDirectoryLock(&handle_); }

int DirectoryLock::TryTake(const std::string& dir, LockOutcome* outcome, LockHolder* holder) {
  *holder = LockHolder();
  if (handle_ != -1) {
    *outcome = LockOutcome::kTaken;
    return 0;
  }
  std::wstring system_path;
  if (const int code = SystemPath(dir, &system_path)) return code;
  const HANDLE opened = CreateFileW(system_path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return LastError();
  BY_HANDLE_FILE_INFORMATION info;
  const bool got = GetFileInformationByHandle(opened, &info) != 0;
  const int code = got ? 0 : LastError();
  CloseHandle(opened);
  if (code != 0) return code;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return ErrorCode(ERROR_DIRECTORY);
  wchar_t name[64];
  std::swprintf(name, sizeof name / sizeof name[0], L"Global\\texsnip-%08lx-%08lx%08lx",
                static_cast<unsigned long>(info.dwVolumeSerialNumber),
                static_cast<unsigned long>(info.nFileIndexHigh),
                static_cast<unsigned long>(info.nFileIndexLow));
  DWORD error = 0;
  SECURITY_ATTRIBUTES* security = MutexSecurity(&error);
  if (security == nullptr) return ErrorCode(static_cast<int>(error));
  const HANDLE mutex = CreateMutexExW(security, name, 0, SYNCHRONIZE | MUTEX_MODIFY_STATE);
  if (mutex == nullptr) return LastError();
  // One look, no wait: the caller decides how long it waits, and says so.
  switch (WaitForSingleObject(mutex, 0)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:
      handle_ = reinterpret_cast<std::intptr_t>(mutex);
      *outcome = LockOutcome::kTaken;
      return 0;
    case WAIT_TIMEOUT:
      CloseHandle(mutex);
      *outcome = LockOutcome::kBusy;
      return 0;
    default: {
      const int failed = LastError();
      CloseHandle(mutex);
      return failed;
    }
  }
}

namespace {

// The byte that the runs of the command lock, far past the end of any real
// file: Windows lets a lock lie beyond the end, and a lock keeps others
// from the bytes it covers alone, so the reads and writes of other programs,
// which never reach it, go on as before; only another run, locking the same
// byte, waits. It stays below 2^63, the largest offset the system takes.
constexpr std::uint64_t kLockOffset = 0x7FFFFFFFFFFFFFFEu;

}  // namespace

int File::TryLockExclusive(LockOutcome* outcome, LockHolder* holder) {
  *holder = LockHolder();
  OVERLAPPED where = At(kLockOffset);
  if (LockFileEx(AsHandle(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                 &where)) {
    *outcome = LockOutcome::kTaken;
    return 0;
  }
  const DWORD error = GetLastError();
  switch (error) {
    case ERROR_LOCK_VIOLATION:
    case ERROR_IO_PENDING:
      *outcome = LockOutcome::kBusy;
      return 0;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
      // A file system without byte-range locks (some network shares).
      *outcome = LockOutcome::kNoLocks;
      return 0;
    default:
      return ErrorCode(static_cast<int>(error));
  }
}

}  // namespace platform
