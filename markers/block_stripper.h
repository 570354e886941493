// Decides, line by line, which lines of a file lie outside marked blocks.

#ifndef TEXSNIP_MARKERS_BLOCK_STRIPPER_H_
#define TEXSNIP_MARKERS_BLOCK_STRIPPER_H_

#include <optional>
#include <string_view>

#include "markers/marker_search.h"
#include "markers/markers.h"

namespace markers {

/// Holds the block state of one file. A start marker (even index) opens a
/// block on any line where it occurs, the last one in list order choosing
/// the pair; only that pair's end marker closes it, and the lines that open
/// and close a block are removed with it.
class BlockStripper {
 public:
  /// `markers` must outlive the stripper.
  explicit BlockStripper(const MarkerList& markers);
  /// Shares a search built once for many files; it must outlive the stripper.
  explicit BlockStripper(const MarkerSearch& search);
  BlockStripper(const BlockStripper&) = delete;
  BlockStripper& operator=(const BlockStripper&) = delete;

  /// Feeds the next line of the file; true when it is to be kept.
  bool Keep(std::string_view line);

  bool Dropping() const { return dropping_; }
  /// Index of the start marker whose pair closes the open block, -1 before
  /// any block opened.
  long OpenPair() const { return open_pair_; }

 private:
  std::optional<MarkerSearch> own_search_;
  const MarkerSearch& search_;
  bool dropping_ = false;
  long open_pair_ = -1;
};

}  // namespace markers

#endif  // TEXSNIP_MARKERS_BLOCK_STRIPPER_H_
