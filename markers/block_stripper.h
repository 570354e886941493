// Decides, line by line, which lines of a file lie outside marked blocks.

#ifndef TEXSNIP_MARKERS_BLOCK_STRIPPER_H_
#define TEXSNIP_MARKERS_BLOCK_STRIPPER_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "markers/marker_search.h"
#include "markers/markers.h"

namespace markers {

/// How markers meet lines, beyond the plain rules.
struct Rules {
  /// A pair's blocks nest: a block ends at its pair's end marker that
  /// balances the pair's start markers met inside it, counted from the one
  /// that opened it; the markers of other pairs inside it are its content.
  bool nested = false;
  /// A marker matches only a line that is that marker once the line's
  /// blanks and control bytes (0x00 to 0x20) at both ends are trimmed, as
  /// the marker file's lines are.
  bool whole_line = false;
  /// A marker matches only a line that begins with it once the line's
  /// leading blanks and control bytes are trimmed, and where the marker ends
  /// in a letter, not one that goes on with another letter (LeadsWith).
  /// Never together with `whole_line`.
  bool line_start = false;

  /// True when a marker may match a line only in one place of it, so that a
  /// line can hold a start marker's text and still open no block.
  bool Anchored() const { return whole_line || line_start; }
};

/// Holds the block state of one file. A start marker (even index) opens a
/// block on any line where it occurs, the last one in list order choosing
/// the pair; only that pair's end marker closes it, and the lines that open
/// and close a block are removed with it.
class BlockStripper {
 public:
  /// Searches a copy of `markers` of its own.
  explicit BlockStripper(const MarkerList& markers, Rules rules = {});
  /// Shares a search built once for many files; it must outlive the stripper.
  explicit BlockStripper(const MarkerSearch& search, Rules rules = {});
  BlockStripper(const BlockStripper&) = delete;
  BlockStripper& operator=(const BlockStripper&) = delete;

  /// Feeds the next line of the file; true when it is to be kept.
  bool Keep(std::string_view line);

  bool Dropping() const { return dropping_; }
  /// Index of the start marker whose pair closes the open block, -1 before
  /// any block opened.
  long OpenPair() const { return open_pair_; }
  /// True when the line fed last opened a block, or moved the open one onto
  /// another pair.
  bool Started() const { return started_; }
  /// True when the line fed last closed the block that was open, or that it
  /// opened itself.
  bool Closed() const { return closed_; }
  /// Of the line fed last, when it opened a block while none was open:
  /// where the first start marker in it begins, so that what stands before
  /// can be told apart from the block.
  std::size_t StartOffset() const { return start_offset_; }
  /// Of the line fed last, when it closed a block: where the end marker
  /// that closed it ends.
  std::size_t EndOffset() const { return end_offset_; }
  /// Of the line fed last, under anchored rules, when it was read outside a
  /// block and opened none: the largest index of a start marker whose text
  /// it still holds; -1 otherwise. Such a line stays in the file, private
  /// text and all, unless someone is told. Inside a nested block (after the
  /// line), the open pair's start marker when the line holds its text where
  /// the rule did not count it: the block then ends early, and its tail
  /// stays.
  long NearMiss() const { return near_miss_; }
  /// True when NearMiss is of the second kind, inside a nested block.
  bool NearMissInside() const { return near_miss_inside_; }

 private:
  // Notes a near miss inside the open nested block when `rest`, the part of
  // the line the rule did not count, holds the block's own start marker.
  void NoteUnseenStart(std::string_view rest);
  // `line` as anchored rules see it: trimmed at both ends for whole lines,
  // at its start for line starts.
  std::string_view Anchor(std::string_view line) const;
  // Whether the anchored line `anchor` is the marker `index` (or leads with
  // it); an empty marker or one past the list is never matched.
  bool AnchoredMatch(std::string_view anchor, std::size_t index) const;
  // The open pair's depth after the markers of `text`, counted from
  // `depth`; it stops where the depth reaches 0, and `*stop` is then where
  // the end marker that brought it there ends in `text`.
  std::uint64_t Balance(std::string_view text, std::uint64_t depth, std::size_t* stop) const;

  std::optional<MarkerSearch> own_search_;
  const MarkerSearch& search_;
  Rules rules_;
  bool dropping_ = false;
  long open_pair_ = -1;
  std::uint64_t depth_ = 0;  // start markers of the open pair still to balance, when nested
  bool started_ = false;
  bool closed_ = false;
  std::size_t start_offset_ = 0;
  std::size_t end_offset_ = 0;
  long near_miss_ = -1;
  bool near_miss_inside_ = false;
};

}  // namespace markers

#endif  // TEXSNIP_MARKERS_BLOCK_STRIPPER_H_
