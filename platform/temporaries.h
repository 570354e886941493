// The temporaries that replace a file by a rename, or hold a journal: made
// beside the file with what the rename must keep of it, and never left
// behind by a failure or a terminating signal.

#ifndef TEXSNIP_PLATFORM_TEMPORARIES_H_
#define TEXSNIP_PLATFORM_TEMPORARIES_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/files.h"

namespace platform {

/// Why a temporary could not be made beside a file.
enum class CreateOutcome {
  kCreated,
  /// A rename would lose what the user sees of the file: the directory may
  /// not be written or its entries not removed again, or the owner, group,
  /// a set-id bit, an extended attribute or an inode flag cannot be given.
  kInPlace,
  /// The process has no descriptor left; freeing some may help.
  kNoDescriptors,
  /// Anything else (a full disk, an I/O error): the file cannot be rewritten.
  kFailed,
};

enum class RenameOutcome {
  kDone,
  kRefused,  ///< The system will not rename here; rewrite in place instead.
  kFailed,
};

/// Removes from `dir` the temporaries (TemporaryFile::CreateBeside) that a
/// run which died left behind: entries named as such a temporary is, each a
/// regular file of this user's with one name that no live run holds.
/// Another user's, anything else, and one that cannot be removed stay as
/// they are, and fail nothing. Returns 0, or the error code of a listing
/// that failed.
int RemoveLeftTemporaries(const std::string& dir);

/// How many temporaries (TemporaryFile) may exist at once: a terminating
/// signal removes them from a table of this many slots, and a temporary that
/// finds no slot free is not made. A batch of rewrites stages at most this
/// many less two, for the file in hand and a journal beside them.
constexpr std::size_t kTemporarySlots = 2048;

/// A file that replaces another by a rename, so that the other holds either
/// all of its old bytes or all of its new ones. It is hidden and does not
/// end in ".tex", and it never outlives its owner: the destructor removes
/// it, and so does a terminating signal that arrives while it exists.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  ~TemporaryFile() { Discard(); }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  /// Creates the file in the directory of `target` (links resolved) with
  /// exactly the owner, group, permission bits (set-id and sticky bits
  /// among them), extended attributes (no others) and inode flags that its
  /// owner may set of `original`. Nothing is left behind unless it returns
  /// kCreated, and the outcome tells why it could not be created there or
  /// one of these could not be reproduced.
  CreateOutcome CreateBeside(const std::string& target, File& original);
  /// Creates an empty file in `dir` named `prefix` and a few random
  /// characters, readable by this user alone (mode 0600 whatever the umask),
  /// removed like any temporary. Returns 0 or an error code; kAccessDenied
  /// where the directory may not be written or its entries not removed
  /// again.
  int CreateIn(const std::string& dir, const std::string& prefix);

  File& file() { return file_; }
  const std::string& path() const { return path_; }

  /// Renames the file over `target`; afterwards it no longer exists under
  /// its own name, so nothing is left to remove.
  RenameOutcome RenameOver(const std::string& target);

  /// Closes the file, with the result of the close as the result of the
  /// call, but goes on holding it as a live run's (RemoveLeftTemporaries
  /// passes it over) until it is renamed, removed or kept.
  int CloseHeld();

  /// Closes and removes the file, if there is one.
  void Discard();
  /// Discard, with the result of the removal: 0 when the file is gone, or
  /// when its name leads to another file now, which stays. An interrupted
  /// removal is retried, and so once is a failed one.
  int Remove();
  /// Closes the file and leaves it on the disk, no longer removed by the
  /// destructor or a signal.
  void Keep();

 private:
  // Lets go of what holds the file once it is closed.
  void ReleaseHold();

  File file_;
  std::string path_;
  FileKey key_;  // the file made, the only one its removal may take
  int slot_ = -1;
  std::intptr_t hold_ = -1;  // a descriptor or handle that holds it closed
};

}  // namespace platform

#endif  // TEXSNIP_PLATFORM_TEMPORARIES_H_
