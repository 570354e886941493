// The locks that keep runs of the command apart, in a directory and on a
// file (File::TryLockExclusive); other programs are never held up by them.

#ifndef TEXSNIP_PLATFORM_LOCKS_H_
#define TEXSNIP_PLATFORM_LOCKS_H_

#include <cstdint>
#include <string>

namespace platform {

/// How one try at a lock between runs of the command came out.
enum class LockOutcome {
  kTaken,
  /// Another run, or a user who may write what the lock guards, holds it:
  /// the caller may try again.
  kBusy,
  /// The file system takes no locks (some network file systems).
  kNoLocks,
  /// Only a user who may not write what the lock guards holds it, which
  /// anyone who may read it can do; that is no run working there, and it
  /// is not waited for.
  kReaderHolds,
};

/// Who holds a lock, as far as the system tells: the process, or -1.
struct LockHolder {
  long pid = -1;
};

/// Keeps other runs of the command out of a directory while it lives.
/// Other programs are not held up.
class DirectoryLock {
 public:
  DirectoryLock() = default;
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  /// Tries once, without waiting, to take the lock of `dir`. Returns 0 with
  /// the outcome (and, when it is held, the holder where the system tells
  /// it), or an error code when the directory cannot be opened or locked.
  int TryTake(const std::string& dir, LockOutcome* outcome, LockHolder* holder);

 private:
  std::intptr_t handle_ = -1;
};

}  // namespace platform

#endif  // TEXSNIP_PLATFORM_LOCKS_H_
