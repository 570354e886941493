// The locks that keep two runs of the command from working on the same
// directory, or on the same file rewritten through itself, at once: how
// long a run waits for them, and what it says meanwhile.

#ifndef TEXSNIP_REWRITE_RUN_LOCK_H_
#define TEXSNIP_REWRITE_RUN_LOCK_H_

#include <string>

#include "platform/platform.h"

namespace rewrite {

/// How a run waits for a lock that another run holds.
struct LockWait {
  /// The longest wait, after which the run gives up with ELockError.
  unsigned seconds = 30;
  /// Whether a lock that cannot be had at all is worth a warning.
  bool verbose = false;
};

/// Takes the lock of the working directory, shown to the user as `shown`
/// (empty at the top of a walk, else ending in a separator). A wait is
/// announced by one line on standard error that names the directory and,
/// where the system tells it, the process that holds the lock. A lock
/// held by a process that may not write the directory (one that may merely
/// read it can take it) is not waited for, nor is one where the file
/// system takes none: the run goes on, with a warning under --verbose.
/// Raises ELockError when the wait runs out, EInOutError when the
/// directory cannot be looked at.
/// Returns whether the lock is held, which a run that only looks needs to
/// know: without it, a file may change while it is read.
bool TakeDirectoryLock(platform::DirectoryLock& lock, const std::string& shown,
                       const LockWait& wait);

/// Holds `file`, open for writing and shown as `shown`, against other runs
/// that rewrite it through another of its names, in the same way; a lock
/// held by a process that may not write the file is not waited for.
/// Raises ELockError, EInOutError.
void LockForRewrite(platform::File& file, const std::string& path, const std::string& shown,
                    const LockWait& wait);

/// Holds the journal `path`, open as `journal`, against the run that is
/// writing through it and any other that would finish it; its writer holds
/// it from the moment it made it until it is gone. A private journal of this
/// user's can be held by nobody else, so every holder is waited for. False
/// where the file system takes no locks. Raises ELockError, EInOutError.
bool HoldJournal(platform::File& journal, const std::string& path, const LockWait& wait);

}  // namespace rewrite

#endif  // TEXSNIP_REWRITE_RUN_LOCK_H_
