// Decides, line by line, which lines of a file lie outside marked blocks.

#ifndef TEXSNIP_MARKERS_BLOCK_STRIPPER_H_
#define TEXSNIP_MARKERS_BLOCK_STRIPPER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "markers/marker_search.h"
#include "markers/markers.h"
#include "markers/rules.h"

namespace markers {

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
  // Keep, for one kind of nesting; the constructor chooses which.
  using KeepStep = bool (BlockStripper::*)(std::string_view line);
  static KeepStep KeepFor(Nesting nesting);
  bool KeepFlat(std::string_view line);
  bool KeepNested(std::string_view line);
  // Opens a block on the pair of the start marker `start`, or moves the
  // open one onto it.
  void Open(std::string_view line, long start);

  std::optional<MarkerSearch> own_search_;
  const MarkerSearch& search_;
  const MatchRule& match_;
  const KeepStep keep_;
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
