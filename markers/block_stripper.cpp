#include "markers/block_stripper.h"

namespace markers {

BlockStripper::BlockStripper(const MarkerList& markers, Rules rules)
    : own_search_(std::in_place, markers), search_(*own_search_), rules_(rules) {}

BlockStripper::BlockStripper(const MarkerSearch& search, Rules rules)
    : search_(search), rules_(rules) {}

bool BlockStripper::Keep(std::string_view line) {
  started_ = false;
  closed_ = false;
  near_miss_ = -1;
  near_miss_inside_ = false;
  const bool anchored = rules_.Anchored();
  const std::string_view anchor = anchored ? Anchor(line) : line;
  const std::size_t anchor_at = static_cast<std::size_t>(anchor.data() - line.data());
  const MarkerList& markers = search_.Markers();
  if (rules_.nested && dropping_) {
    // Inside a nested block only its own pair counts; every other marker is
    // content.
    const std::size_t own = static_cast<std::size_t>(open_pair_);
    if (anchored) {
      std::string_view rest = line;
      if (AnchoredMatch(anchor, own + 1)) {
        --depth_;
        end_offset_ = anchor_at + markers[own + 1].size();
        rest = anchor.substr(markers[own + 1].size());
      } else if (AnchoredMatch(anchor, own)) {
        ++depth_;
        rest = anchor.substr(markers[own].size());
      }
      if (depth_ > 0) NoteUnseenStart(rest);
    } else {
      depth_ = Balance(line, depth_, &end_offset_);
    }
    if (depth_ == 0) {
      dropping_ = false;
      closed_ = true;
    }
    return false;
  }
  // Every start marker is tested on every line, open block or not; of those
  // that occur, the last in list order decides the pair.
  const bool was_dropping = dropping_;
  long start = -1;
  if (rules_.whole_line) {
    start = search_.LastStartEqualTo(anchor);
  } else if (rules_.line_start) {
    start = search_.LastStartLeading(anchor);
  } else {
    start = search_.LastStartIn(line);
  }
  if (start >= 0) {
    dropping_ = true;
    open_pair_ = start;
    started_ = true;
    if (!was_dropping) {
      start_offset_ =
          anchored
              ? anchor_at
              : static_cast<std::size_t>(
                    search_.FindFirst(line.data(), line.data() + line.size(), -1) - line.data());
    }
    if (rules_.nested) {
      // The depth counts from the marker that opened the block on: an end
      // marker before it on the line belongs to what came before.
      const std::string& marker = markers[static_cast<std::size_t>(start)];
      depth_ = 1;
      if (!anchored) {
        const std::size_t after = line.find(marker) + marker.size();
        depth_ = Balance(line.substr(after), depth_, &end_offset_);
        end_offset_ += after;
      } else {
        NoteUnseenStart(anchor.substr(marker.size()));
      }
      if (depth_ == 0) {
        dropping_ = false;
        closed_ = true;
      }
      return false;
    }
  } else if (anchored && !dropping_) {
    near_miss_ = search_.LastStartIn(line);
  }
  // The keep test comes before the end test, so the closing line goes too.
  const bool keep = !dropping_;
  const std::size_t end_index = static_cast<std::size_t>(open_pair_) + 1;
  if (dropping_ && end_index < markers.size() && !markers[end_index].empty()) {
    const std::string& end = markers[end_index];
    if (anchored) {
      closed_ = AnchoredMatch(anchor, end_index);
      end_offset_ = anchor_at + end.size();
    } else {
      // What is lost after the block is what follows the end marker that
      // comes after the start marker on the line that opened it.
      std::size_t at = std::string_view::npos;
      if (started_) {
        const std::string& opener = markers[static_cast<std::size_t>(open_pair_)];
        at = line.find(end, line.find(opener) + opener.size());
      }
      if (at == std::string_view::npos) at = line.find(end);
      closed_ = at != std::string_view::npos;
      end_offset_ = closed_ ? at + end.size() : 0;
    }
    if (closed_) dropping_ = false;
  }
  return keep;
}

void BlockStripper::NoteUnseenStart(std::string_view rest) {
  // An inner block that the rule does not see opening: its end marker
  // closes the outer block early, and what follows of the outer one stays.
  if (Occurs(search_.Markers()[static_cast<std::size_t>(open_pair_)], rest)) {
    near_miss_ = open_pair_;
    near_miss_inside_ = true;
  }
}

std::string_view BlockStripper::Anchor(std::string_view line) const {
  return rules_.whole_line ? TrimMarker(line) : TrimLeading(line);
}

bool BlockStripper::AnchoredMatch(std::string_view anchor, std::size_t index) const {
  const MarkerList& markers = search_.Markers();
  if (index >= markers.size() || markers[index].empty()) return false;
  return rules_.whole_line ? anchor == markers[index] : LeadsWith(anchor, markers[index]);
}

std::uint64_t BlockStripper::Balance(std::string_view text, std::uint64_t depth,
                                     std::size_t* stop) const {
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
      if (depth == 0) *stop = at;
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
