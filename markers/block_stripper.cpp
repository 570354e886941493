#include "markers/block_stripper.h"

namespace markers {

bool Occurs(std::string_view marker, std::string_view line) {
  return !marker.empty() && line.find(marker) != std::string_view::npos;
}

bool BlockStripper::Keep(std::string_view line) {
  const std::size_t count = markers_.size();
  for (std::size_t i = 0; i < count; i += 2) {
    if (Occurs(markers_[i], line)) {
      dropping_ = true;
      open_pair_ = static_cast<long>(i);
    }
  }
  const bool keep = !dropping_;
  if (dropping_) {
    // An unpaired last start marker has no end marker to look for: like an
    // empty one, nothing closes its block but another start marker.
    const std::size_t end = static_cast<std::size_t>(open_pair_) + 1;
    if (end < count && Occurs(markers_[end], line)) dropping_ = false;
  }
  return keep;
}

}  // namespace markers
