// Rewrites files so that each holds either all of its old bytes or all of
// its new ones, whatever fails and whenever the process dies.

#ifndef TEXSNIP_REWRITE_REWRITE_BATCH_H_
#define TEXSNIP_REWRITE_REWRITE_BATCH_H_

#include <cstddef>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "rewrite/run_lock.h"
#include "textlines/byte_sink.h"

namespace rewrite {

/// New contents go to temporary files beside their targets. Commit flushes
/// them to the disk together, renames them over their targets in the order
/// they were begun, and flushes the directories: one round of disk flushes
/// for many files instead of one per file.
///
/// A file that a rename would change in ways the user can see (another
/// hard link, an owner or extended attribute this process cannot give, a
/// directory it cannot write, a rename the system refuses) is rewritten in
/// place instead, with its old bytes kept so that a failure puts them back
/// and in a journal so that the next run puts them back after a crash.
///
/// A file that someone else writes or replaces after its bytes were read
/// is not replaced: it stays as the other program left it, and the commit
/// fails there.
///
/// A failure leaves every file before the failing one rewritten, and the
/// failing one and every one after it untouched; no temporary survives.
class RewriteBatch : public textlines::ByteSink {
 public:
  // Each batch costs a flush of the file system and one of each directory,
  // a journal commit each even where the disk is fast: 5,000 files of 10 KB
  // took 854 ms in batches of 64 and 629 ms in batches of 1,024 (ext4 on a
  // memory-backed device). Fewer descriptors may cap it; see the
  // constructor.
  static constexpr std::size_t kDefaultMaxFiles = 1024;

  /// At most `max_files` contents are staged before a commit, fewer where
  /// the process may not hold twice as many files open.
  explicit RewriteBatch(std::size_t max_files = kDefaultMaxFiles);
  /// Discards everything not committed.
  ~RewriteBatch();
  RewriteBatch(const RewriteBatch&) = delete;
  RewriteBatch& operator=(const RewriteBatch&) = delete;

  /// How a rewrite in place waits for another run that rewrites the same
  /// file through another name, and the directory the batch's relative
  /// paths are shown in (empty, or ending in a separator).
  void SetLockWait(const LockWait& wait, const std::string& shown_dir) {
    lock_wait_ = wait;
    shown_dir_ = shown_dir;
  }

  /// Settles the file `path`, just opened as `file` to be read, as
  /// rewrite::SettleMarked does: true when a pending rewrite through it
  /// was waited for or finished, so that it must be opened again before it
  /// is read. Raises EJournalError, ELockError.
  bool SettleMarked(platform::File& file, const std::string& path);

  /// Starts the new content of the existing file `path`. Raises
  /// EFCreateError when the file may not be written, or the errors of
  /// Commit when a rewrite in place must first complete the files before it.
  void Begin(const std::string& path);
  /// Begin and ReplacesVersion in one, for a file just read at `version`,
  /// except that a file gone since it was read is not made again, and a
  /// name that leads to another file now is not opened to be written: each
  /// is a change after the read like any other, and raises EWriteError.
  void BeginRead(const std::string& path, const platform::FileVersion& version);
  /// The content begun last is made from the file's bytes at `version`
  /// (as its reader opened it), and replaces the file only while the file
  /// is still at that version: checked just before the rename, or before a
  /// rewrite in place. Otherwise the file is left as it is and the commit,
  /// or End for a rewrite in place, raises EWriteError.
  void ReplacesVersion(const platform::FileVersion& version);
  /// Appends to the content begun last. Raises EWriteError, EOutOfMemory.
  void Write(const void* data, std::size_t size) override;
  /// Starts the content begun last with the file's own first `size` bytes.
  /// Raises EWriteError, EOutOfMemory.
  void KeepPrefix(std::uint64_t size) override;
  /// Ends the content begun last. It is committed with the batch, at once
  /// when it is rewritten in place or the batch is full. Raises EWriteError.
  void End();
  /// Ends the content begun last, which is the file's own bytes, by leaving
  /// the file alone: nothing is created, written or flushed, so the file
  /// keeps its inode and times. Nothing may have been written to it.
  void EndUnchanged();
  /// Commits every ended content in order and discards one begun but not
  /// ended. Raises EWriteError (EOutOfMemory, EInOutError while a file is
  /// rewritten in place).
  void Commit();
  /// True when the batch stages new content for the file `key`: a symbolic
  /// link leads to a file rewritten before it. The caller then commits
  /// before it reads, so that it reads the new bytes, as if every file were
  /// rewritten before the next is read.
  bool Stages(const platform::FileKey& key) const;

 private:
  struct Entry;
  // Begin, making the file when there is none only if `create`.
  void Begin(const std::string& path, bool create);
  void Discard();
  /// Commit, without discarding the content begun last: the staged files
  /// alone are committed.
  void CommitStaged();
  // Flushes the temporaries of `entries` to the disk and closes them, each
  // still held until it is renamed; returns how many of them, from the
  // first, are complete.
  static std::size_t FlushTemporaries(const std::vector<std::unique_ptr<Entry>>& entries);
  // Puts the first `count` of `entries`, in order, in place of their files
  // until one cannot be; returns whether all were. The directories of the
  // files replaced by a rename go to `*directories`; an error that is to
  // be reported as itself, not as a write error, goes to `*named`.
  bool ReplaceFiles(const std::vector<std::unique_ptr<Entry>>& entries, std::size_t count,
                    std::set<std::string>* directories, std::exception_ptr* named);
  // Rewrites the file of `entry`, whose rename the system refused, through
  // itself from its temporary; false when it cannot be, `*named` then
  // holding the error to report as itself, if there is one.
  bool RewriteRefused(Entry& entry, std::exception_ptr* named);
  /// Makes the temporary of `entry`, committing the staged files first if
  /// the descriptors ran out; false when the file must be rewritten in
  /// place instead. Raises EWriteError when it cannot be rewritten.
  bool CreateTemporary(Entry& entry);
  // Creates the temporary of the content begun last, or sets it up to be
  // rewritten in place, on the first byte it holds: a file that ends
  // unchanged needs neither.
  void StartContent();
  // Opens the file of `entry` for writing and starts its journal, for a
  // rewrite in place. Raises EWriteError.
  void StartInPlace(Entry& entry);
  // Seals the journal of `entry`, checks that the file is still as it was
  // read, and rewrites it in place. Raises EWriteError.
  void FinishInPlace(Entry& entry);
  // True when the file of `entry` is still at the version it was read at.
  static bool StillAsRead(const Entry& entry);

  std::size_t max_files_;
  LockWait lock_wait_;
  std::string shown_dir_;
  std::size_t unflushed_ = 0;  // bytes of the current file not yet sent to the disk
  std::unique_ptr<Entry> current_;
  std::vector<std::unique_ptr<Entry>> staged_;
};

}  // namespace rewrite

#endif  // TEXSNIP_REWRITE_REWRITE_BATCH_H_
