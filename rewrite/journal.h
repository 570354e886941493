// Makes a rewrite of a file through itself survive a crash: the old bytes
// wait in a journal on the disk until the new ones are there, and the next
// run puts them back if the process died in between.

#ifndef TEXSNIP_REWRITE_JOURNAL_H_
#define TEXSNIP_REWRITE_JOURNAL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "rewrite/run_lock.h"

namespace rewrite {

/// The hidden name every journal starts with. It is no .tex name, so that a
/// sweep never takes a journal for a source.
inline constexpr char kJournalPrefix[] = ".texsnip-journal-";

/// One file's journal, kept in the working directory, where the next run
/// starts, readable by its user alone. It holds the file's key, its path,
/// its old bytes and its new ones, closed by a checksum of everything
/// before it. It is sealed, and flushed to the disk, before the file is
/// touched: a journal that is not sealed, or cut short, was never complete,
/// so the file it names was never touched. It is emptied before it is
/// removed, so a crash at its removal leaves nothing to put back.
///
/// The bytes stream through it in steps of a fixed size, so a rewrite in
/// place and its recovery take little memory whatever the file's size.
/// Where the directory can hold no journal (this user may not write it), the
/// bytes are kept in memory instead, and a crash loses the protection.
class Journal {
 public:
  Journal() = default;
  /// A journal that was never removed stays on the disk for the next run.
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  /// Starts the journal of the file `path` (links resolved), open as
  /// `file`, with the file's bytes as they are now as the old ones. Raises
  /// EWriteError, EOutOfMemory.
  void Begin(const std::string& path, platform::File& file);
  /// Appends to the new bytes. Raises EWriteError, EOutOfMemory.
  void Append(const void* data, std::size_t size);
  /// Appends the first `size` bytes of the file (old bytes kept as they
  /// are) to the new bytes. Raises EWriteError, EOutOfMemory.
  void AppendLeading(platform::File& file, std::uint64_t size);
  /// Completes the journal and flushes it and its directory to the disk;
  /// only then may the file be overwritten. Raises EWriteError.
  void Seal();

  /// Marks `file`, named `path`, as rewritten through this journal, on the
  /// disk, before its first byte changes, so that a run that reaches it by
  /// another name finishes this journal first instead of reading a file
  /// half rewritten. Returns 0 or an error code: a file that cannot carry
  /// the mark must not be rewritten through itself.
  int MarkFile(platform::File& file, const std::string& path);
  /// Takes the mark away again once the journal is gone. Returns 0 or an
  /// error code; a mark that stays names a journal that is gone, which a
  /// later run takes for finished and takes away.
  int UnmarkFile(platform::File& file, const std::string& path);

  std::uint64_t NewSize() const { return new_size_; }
  std::uint64_t OldSize() const { return old_size_; }
  /// Reads the first step of the new bytes ahead of WriteNew, so that the
  /// overwrite can start the moment the file has been checked. Returns 0 or
  /// an error code.
  int ReadAhead();
  /// Writes the new bytes, or the old ones, over the file from its start.
  /// Returns 0 or an error code.
  int WriteNew(platform::File& file);
  int WriteOld(platform::File& file);

  /// Empties the journal and flushes that, once the file is whole: from
  /// then on a crash leaves nothing that could be put back over a later
  /// edit. Returns 0 or an error code; a journal that could not be emptied
  /// still holds every byte.
  int Clear();
  /// Removes the journal, emptied and flushed first (Clear) on whichever
  /// path it goes: a crash at the removal then leaves nothing to put back.
  /// Returns false when it stays on the disk.
  bool Remove();

 private:
  platform::TemporaryFile file_;
  // The one buffer the bytes stream through. It is taken once and kept, so
  // that no step between the check of the file and its overwrite waits for
  // fresh memory to be mapped: a first read into a new 1 MiB buffer took
  // 0.65 ms, into one already touched 0.07 ms.
  std::unique_ptr<char[]> step_;
  std::size_t ready_ = 0;  // bytes of the new ones read ahead into `step_`
  bool on_disk_ = false;
  bool open_ = false;
  bool cleared_ = false;  // emptied on the disk, its rewrite done
  std::string header_;    // up to the path's end, as written
  std::string mark_;      // what the file is marked with while the journal is pending
  std::uint64_t old_size_ = 0;
  std::uint64_t new_size_ = 0;
  std::uint64_t new_sum_ = 0;
  // Where the directory holds no journal.
  std::string old_bytes_;
  std::string new_bytes_;
};

/// The checksum the journal uses (64-bit FNV-1a), continued from `sum`.
std::uint64_t JournalChecksum(const void* data, std::size_t size,
                              std::uint64_t sum = 14695981039346656037ull);

/// Finishes, in the directory `dir`, whatever a run that died left half
/// done, before any of the `sources` (the names its sweep reaches) is read.
/// Only a journal that this user's own run could have written is looked at
/// (a private regular file of this user with one name) and only when it
/// names one of the sources or the file a source links to; any other entry
/// is passed over as it is, never opened so that it could block, read
/// whole, or removed. Of this user's journals, one never completed, or
/// whose file holds its old or its new bytes whole, goes; one whose file
/// holds a mix of the two puts the old bytes back first. One that cannot
/// be finished (unreadable, damaged, naming no source, or whose file has
/// changed since) stays, and raises EJournalError naming it: a file left
/// half written must never be swept as it is.
/// The marker file, `markers`, is never taken for a journal, whatever its
/// name.
/// A journal is finished only while its file is held as a rewrite holds
/// it, so that two runs never finish the same one at once; `wait` says how
/// long that may take.
void RecoverJournals(const std::string& dir, const std::vector<std::string>& sources,
                     const platform::FileKey& markers, const LockWait& wait);

/// A file whose old bytes a recovery would put back, and where they wait.
struct PendingRestore {
  platform::FileKey key;     ///< the file's
  std::string journal;       ///< the journal's path
  std::uint64_t offset = 0;  ///< where the old bytes start in it
  std::uint64_t size = 0;
};

/// RecoverJournals for a run that changes nothing: it fails where recovery
/// would fail, and returns the files whose old bytes recovery would put
/// back, which such a run reads from their journals instead. Nothing is
/// written or removed.
std::vector<PendingRestore> InspectJournals(const std::string& dir,
                                            const std::vector<std::string>& sources,
                                            const platform::FileKey& markers, const LockWait& wait);

/// What a sweep does with a file it has just opened to read.
enum class Settled {
  kClear,        ///< no rewrite through it is pending: read it as it is
  kReopen,       ///< a pending rewrite was finished: open it again
  kReadInstead,  ///< a look reads the old bytes a recovery would put back
};

/// Settles the file `path`, open as `file`, before a sweep reads a byte of
/// it: one that carries the mark of a rewrite through itself (MarkFile) is
/// waited for while a run holds it, and otherwise its journal, wherever it
/// lies, is finished as the run in that journal's directory would finish
/// it. A mark that names a journal that is gone, or emptied, is stale and
/// goes. With `look`, nothing is written or removed, and a file whose old
/// bytes would go back is named in `*look` instead. Raises EJournalError
/// naming the journal when it cannot be finished or trusted (another
/// user's, damaged, its file changed since), or naming the file when no
/// journal was kept for it, touching neither.
Settled SettleMarked(platform::File& file, const std::string& path, const LockWait& wait,
                     PendingRestore* look);

}  // namespace rewrite

#endif  // TEXSNIP_REWRITE_JOURNAL_H_
