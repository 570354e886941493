// What the files of the POSIX platform layer share among themselves: the
// retry of an interrupted call and the code of a failed one, the user the
// process runs as, whole writes and removals by name, the inode flags and
// extended attributes that a temporary takes over from its file, and the
// table of temporaries in flight that the signal handler removes. Only the
// files of platform/posix/ include it.

#ifndef TEXSNIP_PLATFORM_POSIX_INTERNAL_H_
#define TEXSNIP_PLATFORM_POSIX_INTERNAL_H_

#include <errno.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/error_codes.h"
#include "platform/temporaries.h"

namespace platform {
namespace posix {

/// The code of the last failed call.
inline int LastError() { return ErrorCode(errno); }

/// Retries a call that a signal interrupted before it did anything: an
/// interrupted call is never a failure.
template <typename Call>
auto Retried(Call call) -> decltype(call()) {
  decltype(call()) n;
  do {
    n = call();
  } while (n < 0 && errno == EINTR);
  return n;
}

/// fstat of the descriptor a File or a lock holds.
inline int Fstat(std::intptr_t handle, struct stat* st) {
  return Retried([&] { return fstat(static_cast<int>(handle), st); });
}

/// The effective user, or -1 where it cannot be told. geteuid cannot fail,
/// so a fault in it (as a tracer can make one) would pass for a user;
/// getresuid reports one. No file is then known to be this user's, and
/// none is passed over as another's.
uid_t EffectiveUser();
/// False where the effective user cannot be told.
bool KnowsItsUser();

/// Writes all `size` bytes to `fd`, as File::Write does; `*written`, when
/// given, tells how many were taken.
int WriteAll(int fd, const void* buffer, std::size_t size, std::size_t* written);

/// unlink, retried when a signal interrupts it and once more when it fails
/// otherwise; a name already gone counts as removed.
int Unlink(const char* path);

#if defined(__linux__)
/// The inode flags of an open file or directory; 0 where the file system
/// keeps none.
int InodeFlags(int fd, unsigned* flags);
#endif

/// Gives the new file `to` exactly the extended attributes (ACLs among
/// them) of `from`, but for the mark of a pending rewrite.
CreateOutcome CopyExtendedAttributes(int from, int to);
/// Gives the new file `to` the inode flags of `from` that its owner may
/// set.
CreateOutcome CopyInodeFlags(int from, int to);
/// False for a directory in which a temporary could be made but not
/// removed again.
bool TakesRemovals(const std::string& dir);

/// Puts the temporary `path`, the file `made`, in the table that the
/// signal handler removes temporaries from; returns its slot, or -1 when
/// there is no room or no memory for it.
int TrackTemporary(const std::string& path, const struct stat& made);
/// Takes the temporary in `slot` (none for -1) out of the table.
void UntrackTemporary(int slot);

}  // namespace posix
}  // namespace platform

#endif  // TEXSNIP_PLATFORM_POSIX_INTERNAL_H_
