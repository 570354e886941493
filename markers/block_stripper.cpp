#include "markers/block_stripper.h"

namespace markers {

BlockStripper::BlockStripper(const MarkerList& markers)
    : own_search_(std::in_place, markers), search_(*own_search_) {}

BlockStripper::BlockStripper(const MarkerSearch& search) : search_(search) {}

bool BlockStripper::Keep(std::string_view line) {
  // Every start marker is tested on every line, open block or not; of those
  // that occur, the last in list order decides the pair.
  const long start = search_.LastStartIn(line);
  if (start >= 0) {
    dropping_ = true;
    open_pair_ = start;
  }
  // The keep test comes before the end test, so the closing line goes too.
  const bool keep = !dropping_;
  if (dropping_ && search_.EndOccurs(open_pair_, line)) dropping_ = false;
  return keep;
}

}  // namespace markers
