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
};

/// Holds the block state of one file. A start marker (even index) opens a
/// block on any line where it occurs, the last one in list order choosing
/// the pair; only that pair's end marker closes it, and the lines that open
/// and close a block are removed with it.
class BlockStripper {
 public:
  /// `markers` must outlive the stripper.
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

 private:
  // True when the open pair has an end marker and it is `trimmed`.
  bool IsOpenEnd(std::string_view trimmed) const;
  // The open pair's depth after the markers of `text`, counted from
  // `depth`; it stops where the depth reaches 0.
  std::uint64_t Balance(std::string_view text, std::uint64_t depth) const;

  std::optional<MarkerSearch> own_search_;
  const MarkerSearch& search_;
  Rules rules_;
  bool dropping_ = false;
  long open_pair_ = -1;
  std::uint64_t depth_ = 0;  // start markers of the open pair still to balance, when nested
  bool started_ = false;
};

}  // namespace markers

#endif  // TEXSNIP_MARKERS_BLOCK_STRIPPER_H_
