// Rewrites files so that each holds either all of its old bytes or all of
// its new ones, whatever fails and whenever the process dies.

#ifndef TEXSNIP_TEXTLINES_REWRITE_BATCH_H_
#define TEXSNIP_TEXTLINES_REWRITE_BATCH_H_

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "textlines/byte_sink.h"

namespace textlines {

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
/// A failure leaves every file before the failing one rewritten, and the
/// failing one and every one after it untouched; no temporary survives.
class RewriteBatch : public ByteSink {
 public:
  // Past a few dozen files the shared flush saves little more, and each
  // staged file holds two descriptors.
  static constexpr std::size_t kDefaultMaxFiles = 64;

  explicit RewriteBatch(std::size_t max_files = kDefaultMaxFiles);
  /// Discards everything not committed.
  ~RewriteBatch();
  RewriteBatch(const RewriteBatch&) = delete;
  RewriteBatch& operator=(const RewriteBatch&) = delete;

  /// Starts the new content of the existing file `path`. Raises
  /// EFCreateError when the file may not be written, or the errors of
  /// Commit when a rewrite in place must first complete the files before it.
  void Begin(const std::string& path);
  /// Appends to the content begun last. Raises EWriteError, EOutOfMemory.
  void Write(const void* data, std::size_t size) override;
  /// Ends the content begun last. It is committed with the batch, at once
  /// when it is rewritten in place or the batch is full. Raises EWriteError.
  void End();
  /// Commits every ended content in order and discards one begun but not
  /// ended. Raises EWriteError (EOutOfMemory, EInOutError while a file is
  /// rewritten in place).
  void Commit();
  /// Commits the batch when `path` leads to a file whose new content is
  /// staged (a symbolic link to a file rewritten before it), so that it is
  /// read with its new bytes, as if every file were rewritten before the
  /// next is read. Raises the errors of Commit.
  void CommitIfStaged(const std::string& path);

 private:
  struct Entry;
  void Discard();
  /// Commit, without discarding the content begun last: the staged files
  /// alone are committed.
  void CommitStaged();
  /// Makes the temporary of `entry`, committing the staged files first if
  /// the descriptors ran out; false when the file must be rewritten in
  /// place instead. Raises EWriteError when it cannot be rewritten.
  bool CreateTemporary(Entry& entry);

  std::size_t max_files_;
  std::size_t unflushed_ = 0;  // bytes of the current file not yet sent to the disk
  std::unique_ptr<Entry> current_;
  std::vector<std::unique_ptr<Entry>> staged_;
};

}  // namespace textlines

#endif  // TEXSNIP_TEXTLINES_REWRITE_BATCH_H_
