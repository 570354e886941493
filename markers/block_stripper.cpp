// The block rules line by line: which lines open, move and close a block,
// flat or nested, under the match rule chosen for the run.

#include "markers/block_stripper.h"

namespace markers {

BlockStripper::BlockStripper(const MarkerList& markers, Rules rules)
    : own_search_(std::in_place, markers),
      search_(*own_search_),
      match_(MatchRule::For(rules.match)),
      keep_(KeepFor(rules.nesting)) {}

BlockStripper::BlockStripper(const MarkerSearch& search, Rules rules)
    : search_(search), match_(MatchRule::For(rules.match)), keep_(KeepFor(rules.nesting)) {}

BlockStripper::KeepStep BlockStripper::KeepFor(Nesting nesting) {
  return nesting == Nesting::kNested ? &BlockStripper::KeepNested : &BlockStripper::KeepFlat;
}

bool BlockStripper::Keep(std::string_view line) {
  started_ = false;
  closed_ = false;
  near_miss_ = -1;
  near_miss_inside_ = false;
  return (this->*keep_)(line);
}

void BlockStripper::Open(std::string_view line, long start) {
  if (!dropping_) start_offset_ = match_.StartOffset(search_, line);
  dropping_ = true;
  open_pair_ = start;
  started_ = true;
}

bool BlockStripper::KeepFlat(std::string_view line) {
  // Every start marker is tested on every line, open block or not; of those
  // that occur, the last in list order decides the pair.
  const long start = match_.LastStart(search_, line);
  if (start >= 0) {
    Open(line, start);
  } else if (!dropping_) {
    near_miss_ = match_.NearMiss(search_, line);
  }
  // The keep test comes before the end test, so the closing line goes too.
  const bool keep = !dropping_;
  const MarkerList& markers = search_.Markers();
  const std::size_t end_index = static_cast<std::size_t>(open_pair_) + 1;
  if (dropping_ && end_index < markers.size() && !markers[end_index].empty()) {
    closed_ = match_.Closes(search_, line, open_pair_, started_, &end_offset_);
    if (closed_) dropping_ = false;
  }
  return keep;
}

bool BlockStripper::KeepNested(std::string_view line) {
  bool unseen = false;
  if (dropping_) {
    // Inside a nested block only its own pair counts; every other marker is
    // content.
    depth_ = match_.DepthAfter(search_, line, open_pair_, depth_, &end_offset_, &unseen);
  } else {
    const long start = match_.LastStart(search_, line);
    if (start < 0) {
      near_miss_ = match_.NearMiss(search_, line);
      return true;
    }
    Open(line, start);
    depth_ = match_.DepthAfterOpening(search_, line, start, &end_offset_, &unseen);
  }
  if (unseen) {
    // An inner block that the rule does not see opening: its end marker
    // closes the outer block early, and what follows of the outer one
    // stays.
    near_miss_ = open_pair_;
    near_miss_inside_ = true;
  }
  if (depth_ == 0) {
    dropping_ = false;
    closed_ = true;
  }
  return false;
}

}  // namespace markers
