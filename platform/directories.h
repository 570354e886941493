// Directories: whether a name is taken, the listing of a directory, the
// walk down its subdirectories and back, and the flush of its entries.

#ifndef TEXSNIP_PLATFORM_DIRECTORIES_H_
#define TEXSNIP_PLATFORM_DIRECTORIES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

/// Tests whether `path` names an existing entry that is not a directory
/// (symbolic links followed) and returns 0 with the answer in `*exists`.
/// Only a missing entry, a path component that is missing or no directory,
/// a name too long, a link loop or a refused access answer "no"; any other
/// failure to look (an I/O error, say) returns its error code instead.
int IsExistingNonDirectory(const std::string& path, bool* exists);

/// Tests whether any entry, of whatever kind, is named `path` (a symbolic
/// link is one, wherever it leads) and returns 0 with the answer; only a
/// missing entry or directory answers "no", and any other failure to look
/// returns its error code.
int EntryExists(const std::string& path, bool* exists);

struct DirEntry {
  std::string name;     ///< Bare name, no directory part.
  bool hidden = false;  ///< Hidden by the platform's convention.
  bool other = false;   ///< Not a regular file: a directory, device, pipe...
  /// A directory itself, not a link or other reparse point leading to one.
  bool directory = false;
  /// A symbolic link (or another reparse point), whatever it leads to.
  bool link = false;
};

/// Lists `dir` and returns 0, or the error code of a failure to open or to
/// read the listing; the entries found before a failure are kept. A
/// symbolic link counts as what it leads to: one whose target is missing or
/// loops is `other`, and any other failure to look at its target fails the
/// listing.
int ListDirectory(const std::string& dir, std::vector<DirEntry>& entries);

/// Makes the subdirectory `name` of the working directory the working
/// directory, never through a symbolic link or other reparse point: such a
/// name, or one that is no directory (any more), gives kPathNotFound. On
/// Windows the process's own working directory stays: the walk's is kept by
/// path, and relative names lead there. A failure leaves the walk where it
/// was.
int EnterDirectory(const std::string& name);

/// The working directory as it was when Hold was called, so that a walk
/// down its subdirectories comes back to the same directory even when
/// names change under it. It holds no descriptor, so that a walk of any
/// depth holds a bounded number of them.
class HeldDirectory {
 public:
  HeldDirectory() = default;
  HeldDirectory(const HeldDirectory&) = delete;
  HeldDirectory& operator=(const HeldDirectory&) = delete;

  /// Holds the working directory. Returns 0 or an error code.
  int Hold();
  /// Makes the held directory the working directory again, from one of
  /// its subdirectories that the walk entered. Returns 0, or an error code:
  /// kPathNotFound when the way up no longer leads to it (the
  /// subdirectory was moved).
  int Return() const;

 private:
  std::uint64_t device_ = 0;  // POSIX: which directory it is
  std::uint64_t inode_ = 0;
#if defined(_WIN32)
  std::size_t depth_ = 0;  // the directories the walk had entered
#endif
};

/// Every name in `dir`, hidden ones included, in no particular order.
/// Returns 0, or the error code of a listing that failed to start or part
/// way (the names found before are kept).
int ListNames(const std::string& dir, std::vector<std::string>* names);

/// Flushes a directory's entries (a rename, say) to the disk.
int SyncDirectory(const std::string& dir);

}  // namespace platform

#endif  // TEXSNIP_PLATFORM_DIRECTORIES_H_
