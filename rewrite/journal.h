// Makes a rewrite of a file through itself survive a crash: the old bytes
// wait in a journal on the disk until the new ones are there, and the next
// run puts them back if the process died in between.

#ifndef TEXSNIP_REWRITE_JOURNAL_H_
#define TEXSNIP_REWRITE_JOURNAL_H_

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace rewrite {

/// The hidden name every journal starts with. It is no .tex name, so that a
/// sweep never takes a journal for a source.
inline constexpr char kJournalPrefix[] = ".texsnip-journal-";

/// One file's journal, kept in the working directory, where the next run
/// starts. It holds the file's key, its path, its old bytes and its new
/// ones, closed by a checksum of everything before it: a journal cut short
/// by a crash was never complete, so the file it names was never touched.
/// The new bytes tell a file the rewrite left half done from one that
/// someone else wrote since.
class Journal {
 public:
  Journal() = default;
  /// A journal that was never removed stays on the disk for the next run.
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  /// Writes the journal of the file `path`, open as `file`, and flushes it
  /// and its directory to the disk, before the file is overwritten with
  /// `new_bytes`. Returns false when the working directory may not be
  /// written: there is no place for a journal, and the rewrite goes ahead
  /// without one. Raises EWriteError when it fails otherwise.
  bool Begin(const std::string& path, platform::File& file, const std::string& old_bytes,
             const std::string& new_bytes);
  /// Removes the journal once the file is whole again, old or new. Returns
  /// false when it stays on the disk.
  bool Remove();
  /// Leaves the journal for the next run, which puts the old bytes back.
  void Keep();

 private:
  platform::TemporaryFile file_;
  bool open_ = false;
};

/// The checksum the journal uses (64-bit FNV-1a), continued from `sum`.
std::uint64_t JournalChecksum(const void* data, std::size_t size,
                              std::uint64_t sum = 14695981039346656037ull);

/// Finishes, in the directory `dir`, whatever a run that died left half
/// done: each complete journal whose file holds a mix of its old and new
/// bytes puts the old ones back, and every journal that is done with goes.
/// A journal whose file is gone, is another file now, or holds bytes of
/// neither is left alone, and so is its file. Raises EWriteError when a
/// file cannot be put back or a journal removed, EInOutError when the
/// directory, a journal or its file cannot be read: a file left half
/// written must never be swept as it is.
void RecoverJournals(const std::string& dir);

}  // namespace rewrite

#endif  // TEXSNIP_REWRITE_JOURNAL_H_
