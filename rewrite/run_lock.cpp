#include "rewrite/run_lock.h"

#include <algorithm>
#include <chrono>

#include "textlines/console_line.h"
#include "textlines/errors.h"

namespace rewrite {

namespace {

// The pause between two tries starts short, so that a run behind one that
// is about to end starts at once, and grows to a tenth of a second, so
// that a long wait costs nothing.
constexpr unsigned kFirstPauseMilliseconds = 2;
constexpr unsigned kLongestPauseMilliseconds = 100;

std::string HolderText(const platform::LockHolder& holder) {
  return holder.pid > 0 ? " (process " + std::to_string(holder.pid) + ")" : "";
}

// A lock that is not waited for leaves this run and another free to work
// on the same files at once, which --verbose says, with `why`.
void NotKeptApart(const LockWait& wait, const std::string& shown, const char* why) {
  if (wait.verbose) textlines::WriteErrorLine("texsnip: warning: " + shown + ": " + why);
}

// Tries `attempt` until the lock is taken, cannot be had, or the wait runs
// out; `path` is what a failure names, `shown` what the user reads, its
// names escaped as the looks show them. True when the lock is taken.
template <typename Attempt>
bool Wait(Attempt attempt, const std::string& path, const std::string& shown,
          const LockWait& wait) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait.seconds);
  bool announced = false;
  unsigned pause = kFirstPauseMilliseconds;
  for (;;) {
    platform::LockOutcome outcome = platform::LockOutcome::kTaken;
    platform::LockHolder holder;
    if (const int code = attempt(&outcome, &holder)) textlines::RaiseInOutError(code, path);
    switch (outcome) {
      case platform::LockOutcome::kTaken:
        return true;
      case platform::LockOutcome::kNoLocks:
        NotKeptApart(wait, shown,
                     "the file system takes no locks, so runs at once are not kept apart");
        return false;
      case platform::LockOutcome::kReaderHolds:
        NotKeptApart(wait, shown,
                     "a lock on it is held by a process that may not write it, and is not waited "
                     "for");
        return false;
      case platform::LockOutcome::kBusy:
        break;
    }
    if (std::chrono::steady_clock::now() >= deadline) textlines::RaiseLockError(path);
    if (!announced) {
      announced = true;
      textlines::WriteConsoleErrorLine("texsnip: waiting for another run" + HolderText(holder) +
                                       " to let go of " + shown + ", for " +
                                       std::to_string(wait.seconds) + " s at most");
    }
    platform::Pause(pause);
    pause = std::min(2 * pause, kLongestPauseMilliseconds);
  }
}

}  // namespace

bool TakeDirectoryLock(platform::DirectoryLock& lock, const std::string& shown,
                       const LockWait& wait) {
  // The directory as the user knows it: "." at the top, else the path
  // without its closing separator.
  const std::string dir = shown.empty() ? "." : shown.substr(0, shown.size() - 1);
  return Wait([&](platform::LockOutcome* outcome,
                  platform::LockHolder* holder) { return lock.TryTake(".", outcome, holder); },
              ".", "the directory " + textlines::EscapeName(dir), wait);
}

void LockForRewrite(platform::File& file, const std::string& path, const std::string& shown,
                    const LockWait& wait) {
  // Without the lock the check of the file's version right before the
  // overwrite still keeps another run's bytes.
  Wait([&](platform::LockOutcome* outcome,
           platform::LockHolder* holder) { return file.TryLockExclusive(outcome, holder); },
       path, textlines::EscapeName(shown), wait);
}

bool HoldJournal(platform::File& journal, const std::string& path, const LockWait& wait) {
  return Wait(
      [&](platform::LockOutcome* outcome, platform::LockHolder* holder) {
        const int code = journal.TryLockExclusive(outcome, holder);
        // Only this user's runs, or root's, can open it at all.
        if (*outcome == platform::LockOutcome::kReaderHolds)
          *outcome = platform::LockOutcome::kBusy;
        return code;
      },
      path, textlines::EscapeName(path), wait);
}

}  // namespace rewrite
