// Strips marked blocks from text as it streams past, many lines at a time.

#ifndef TEXSNIP_MARKERS_STREAM_STRIPPER_H_
#define TEXSNIP_MARKERS_STREAM_STRIPPER_H_

#include <cstddef>
#include <cstdint>

#include "markers/block_stripper.h"
#include "markers/marker_search.h"
#include "textlines/line_writer.h"

namespace markers {

/// Gives the same lines as feeding every line to a BlockStripper, without
/// looking at each line: one pass of the search finds the next line where
/// a marker that matters occurs (or a lone CR, which could hide one), and
/// the lines before it are copied or skipped whole.
class StreamStripper {
 public:
  /// `search` and `out` must outlive the stripper.
  StreamStripper(const MarkerSearch& search, textlines::LineWriter& out, Rules rules = {});

  /// Feeds the text's lines in the raw form that LineReader::NextBlock
  /// gives, in file order; the kept ones go to the writer. A line that
  /// holds a lone CR is changed in place, its CRs dropped, so that a line of
  /// any length costs no second copy of itself.
  void Feed(char* block, std::size_t size);

  /// The lines fed so far that hold a start marker's text that the
  /// anchored rules did not match (BlockStripper::NearMiss): they stay.
  std::uint64_t NearMisses() const { return near_misses_; }

 private:
  // One line, terminator excluded, through the exact line-by-line rule.
  void FeedLine(char* begin, char* end);
  // The line at `line` through FeedLine; returns where the next one starts.
  char* FeedLineAt(char* line, char* end);

  BlockStripper state_;
  const MarkerSearch& search_;
  textlines::LineWriter& out_;
  // What the writer's copy stops at outside a block: where the start
  // markers' filter lets a place through and a start marker begins there,
  // and lone CRs.
  textlines::CopyStops stops_ = {};
  const char* block_end_ = nullptr;  // of the block being fed
  std::uint64_t near_misses_ = 0;
};

}  // namespace markers

#endif  // TEXSNIP_MARKERS_STREAM_STRIPPER_H_
