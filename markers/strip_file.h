// Removes the marked blocks from one file after another and writes each back.

#ifndef TEXSNIP_MARKERS_STRIP_FILE_H_
#define TEXSNIP_MARKERS_STRIP_FILE_H_

#include <cstdint>
#include <optional>
#include <string>

#include "markers/block_stripper.h"
#include "markers/marker_search.h"
#include "rewrite/rewrite_batch.h"
#include "textlines/line_reader.h"
#include "textlines/line_writer.h"

namespace markers {

/// Rewrites files one after another through the same buffers, so that a
/// sweep of many small files pays for them once.
class FileStripper {
 public:
  /// `search` and `batch` must outlive the stripper.
  FileStripper(const MarkerSearch& search, rewrite::RewriteBatch& batch, Rules rules = {});

  /// A file that is never rewritten, whatever name leads to it: the marker
  /// file of a walk through subdirectories.
  void Skip(const platform::FileKey& key) { skip_ = key; }

  /// Rewrites the file `name` without the blocks that the markers mark,
  /// every kept line ending in CR LF, as one step of the batch. The file
  /// streams through a fixed buffer; only a line longer than the buffer
  /// makes it grow. A failure while the file is opened or read leaves it
  /// untouched, and so does a rewrite that would change no byte. With
  /// `listed`, a name that no longer leads where the sweep's listing found
  /// it is passed over; a link to a file that the batch stages is replaced
  /// by the commit, so the caller commits and judges the link again before.
  /// Raises the line reader's and the rewrite's errors.
  void StripFile(const std::string& name, const platform::Listed* listed = nullptr);

  /// Of the file StripFile rewrote last: the lines it kept that hold a
  /// start marker's text the anchored rules did not match.
  std::uint64_t NearMisses() const { return near_misses_; }

 private:
  const MarkerSearch& search_;
  Rules rules_;
  rewrite::RewriteBatch& batch_;
  textlines::LineReader reader_;
  textlines::LineWriter kept_lines_;
  std::optional<platform::FileKey> skip_;
  std::uint64_t near_misses_ = 0;
};

}  // namespace markers

#endif  // TEXSNIP_MARKERS_STRIP_FILE_H_
