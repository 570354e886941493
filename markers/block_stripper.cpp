#include "markers/block_stripper.h"

namespace markers {

BlockStripper::BlockStripper(const MarkerList& markers, Rules rules)
    : own_search_(std::in_place, markers), search_(*own_search_), rules_(rules) {}

BlockStripper::BlockStripper(const MarkerSearch& search, Rules rules)
    : search_(search), rules_(rules) {}

bool BlockStripper::Keep(std::string_view line) {
  started_ = false;
  const std::string_view trimmed = rules_.whole_line ? TrimMarker(line) : line;
  const MarkerList& markers = search_.Markers();
  if (rules_.nested && dropping_) {
    // Inside a nested block only its own pair counts; every other marker is
    // content.
    if (rules_.whole_line) {
      if (IsOpenEnd(trimmed)) {
        --depth_;
      } else if (trimmed == markers[static_cast<std::size_t>(open_pair_)]) {
        ++depth_;
      }
    } else {
      depth_ = Balance(line, depth_);
    }
    if (depth_ == 0) dropping_ = false;
    return false;
  }
  // Every start marker is tested on every line, open block or not; of those
  // that occur, the last in list order decides the pair.
  const long start =
      rules_.whole_line ? search_.LastStartEqualTo(trimmed) : search_.LastStartIn(line);
  if (start >= 0) {
    dropping_ = true;
    open_pair_ = start;
    started_ = true;
    if (rules_.nested) {
      // The depth counts from the marker that opened the block on: an end
      // marker before it on the line belongs to what came before.
      const std::string& marker = markers[static_cast<std::size_t>(start)];
      depth_ = 1;
      if (!rules_.whole_line) {
        depth_ = Balance(line.substr(line.find(marker) + marker.size()), depth_);
      }
      if (depth_ == 0) dropping_ = false;
      return false;
    }
  }
  // The keep test comes before the end test, so the closing line goes too.
  const bool keep = !dropping_;
  if (dropping_) {
    if (rules_.whole_line ? IsOpenEnd(trimmed) : search_.EndOccurs(open_pair_, line)) {
      dropping_ = false;
    }
  }
  return keep;
}

bool BlockStripper::IsOpenEnd(std::string_view trimmed) const {
  const MarkerList& markers = search_.Markers();
  const std::size_t end_index = static_cast<std::size_t>(open_pair_) + 1;
  return end_index < markers.size() && !markers[end_index].empty() && trimmed == markers[end_index];
}

std::uint64_t BlockStripper::Balance(std::string_view text, std::uint64_t depth) const {
  const MarkerList& markers = search_.Markers();
  const std::string& start = markers[static_cast<std::size_t>(open_pair_)];
  const std::size_t end_index = static_cast<std::size_t>(open_pair_) + 1;
  const std::string empty;
  const std::string& end = end_index < markers.size() ? markers[end_index] : empty;
  // Each marker's next place is looked for only once it is used up, so a
  // long line costs one pass per marker, not one per occurrence.
  constexpr std::size_t kNone = std::string_view::npos;
  std::size_t s = start.empty() ? kNone : text.find(start);
  std::size_t e = end.empty() ? kNone : text.find(end);
  while (depth > 0 && (s != kNone || e != kNone)) {
    std::size_t at;
    // Markers are counted left to right, none inside another's match; where
    // both begin at one byte the longer counts, and the end marker when
    // they are the same.
    if (e != kNone && (s == kNone || e < s || (e == s && end.size() >= start.size()))) {
      --depth;
      at = e + end.size();
      e = text.find(end, at);
    } else {
      ++depth;
      at = s + start.size();
      s = start.empty() ? kNone : text.find(start, at);
    }
    if (s != kNone && s < at) s = text.find(start, at);
    if (e != kNone && e < at) e = end.empty() ? kNone : text.find(end, at);
  }
  return depth;
}

}  // namespace markers
