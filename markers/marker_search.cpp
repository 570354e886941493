// The marker search: a prefix filter over the markers' first bytes, a
// table of their first eight bytes, and a tree of hashed 16-byte steps
// that checks a candidate against every marker at once.

#include "markers/marker_search.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "textlines/line_ends.h"

namespace markers {

namespace {

constexpr std::size_t kMaxKeyLength = 16;
// Bytes hashed per step below the root: as many as the hash reads in two
// loads.
constexpr std::size_t kStride = 16;

std::uint64_t Load(const char* p, std::size_t n) {
  std::uint64_t value = 0;
  std::memcpy(&value, p, n);
  return value;
}

// The first CR that is not right before an LF.
const char* FirstCR(const char* p, const char* end) {
  for (;;) {
    const void* cr = std::memchr(p, '\r', static_cast<std::size_t>(end - p));
    if (cr == nullptr) return end;
    p = static_cast<const char*>(cr);
    if (end - p < 2 || p[1] != '\n') return p;
    p += 2;
  }
}

}  // namespace

bool Occurs(std::string_view marker, std::string_view line) {
  return !marker.empty() && line.find(marker) != std::string_view::npos;
}

MarkerSearch::MarkerSearch(MarkerList list) : markers_(std::move(list)) {
  const MarkerList& markers = markers_;
  pattern_of_.assign(markers.size(), -1);
  // In sorted order the markers that share a prefix stand together, so a
  // marker can tell whether any later one shares its next step: if none
  // does, its step stands for the whole marker.
  std::vector<std::size_t> order;
  std::vector<std::string_view> starts;
  std::vector<std::string_view> ends;
  std::vector<std::string_view> all;
  key_length_ = kMaxKeyLength;
  for (std::size_t i = 0; i < markers.size(); ++i) {
    if (markers[i].empty()) continue;
    order.push_back(i);
    key_length_ = std::min(key_length_, markers[i].size());
    all.push_back(markers[i]);
    (i % 2 == 0 ? starts : ends).push_back(markers[i]);
  }
  if (order.empty()) {
    key_length_ = 0;
    return;
  }
  starts_ = textlines::PrefixFilter(starts, ends);
  all_ = textlines::PrefixFilter(all);
  start_prefixes_.Build(starts);
  all_prefixes_.Build(all);
  std::stable_sort(order.begin(), order.end(), [&markers](std::size_t a, std::size_t b) {
    return std::string_view(markers[a]) < std::string_view(markers[b]);
  });
  nodes_.emplace_back();
  Rehash(16);
  for (std::size_t k = 0; k < order.size();) {
    const std::string_view text = markers[order[k]];
    std::size_t next = k + 1;
    while (next < order.size() && std::string_view(markers[order[next]]) == text) ++next;
    const std::string_view after =
        next < order.size() ? std::string_view(markers[order[next]]) : std::string_view();
    int id = 0;
    std::size_t depth = 0;
    std::size_t stride = key_length_;
    for (;;) {
      const std::size_t step = std::min(stride, text.size() - depth);
      const std::size_t key_end = depth + step;
      int child = Child(id, text.data(), depth, step);
      if (child < 0) {
        child = AddChild(id, text.data(), depth, step);
        if (key_end < text.size() && after.substr(0, key_end) != text.substr(0, key_end)) {
          nodes_[child].length = text.size();
          id = child;
          break;
        }
      }
      id = child;
      if (key_end == text.size()) break;
      depth = key_end;
      stride = kStride;
    }
    nodes_[id].marker = true;
    for (; k < next; ++k) {
      const std::size_t i = order[k];
      pattern_of_[i] = id;
      if (i % 2 == 0) {
        // Equal markers keep their list order, so the last start index wins.
        nodes_[id].last_start = static_cast<long>(i);
        last_start_of_[markers[i]] = static_cast<long>(i);
        any_start_ = true;
      } else {
        nodes_[id].some_end = static_cast<long>(i);
        end_of_[markers[i]] = static_cast<long>(i);
      }
    }
  }
}

std::size_t MarkerSearch::Slot(int parent, const char* bytes, std::size_t size) const {
  const std::size_t low = std::min<std::size_t>(size, 8);
  std::uint64_t hash = Load(bytes, low) * 0x9E3779B97F4A7C15ull;
  if (size > 8) hash ^= Load(bytes + 8, size - 8) * 0xC2B2AE3D27D4EB4Full;
  hash ^= (static_cast<std::uint64_t>(parent) << 5 | size) * 0x165667B19E3779F9ull;
  return static_cast<std::size_t>(hash >> slot_shift_);
}

int MarkerSearch::Child(int parent, const char* p, std::size_t depth, std::size_t step) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = Slot(parent, p + depth, step);; slot = (slot + 1) & mask) {
    const int id = slots_[slot];
    if (id < 0) return -1;
    const Node& node = nodes_[id];
    if (node.parent == parent && node.key_end == depth + step &&
        std::memcmp(node.text + depth, p + depth, step) == 0) {
      return id;
    }
  }
}

int MarkerSearch::AddChild(int parent, const char* text, std::size_t depth, std::size_t step) {
  const int id = static_cast<int>(nodes_.size());
  Node node;
  node.text = text;
  node.key_end = depth + step;
  node.length = node.key_end;
  node.parent = parent;
  nodes_.push_back(node);
  nodes_[parent].steps = static_cast<std::uint16_t>(nodes_[parent].steps | 1u << (step - 1));
  // Kept at most half full, so a miss ends at an empty slot soon.
  if (2 * nodes_.size() > slots_.size()) {
    Rehash(2 * slots_.size());
  } else {
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = Slot(parent, text + depth, step);
    while (slots_[slot] >= 0) slot = (slot + 1) & mask;
    slots_[slot] = id;
  }
  return id;
}

void MarkerSearch::Rehash(std::size_t slot_count) {
  slot_shift_ = 64;
  for (std::size_t n = slot_count; n > 1; n /= 2) --slot_shift_;
  slots_.assign(slot_count, -1);
  const std::size_t mask = slot_count - 1;
  for (int id = 1; id < static_cast<int>(nodes_.size()); ++id) {
    const Node& node = nodes_[id];
    const std::size_t depth = nodes_[node.parent].key_end;
    std::size_t slot = Slot(node.parent, node.text + depth, node.key_end - depth);
    while (slots_[slot] >= 0) slot = (slot + 1) & mask;
    slots_[slot] = id;
  }
}

template <typename Found>
bool MarkerSearch::AnyAt(const char* p, const char* end, Found found) const {
  const std::size_t room = static_cast<std::size_t>(end - p);
  if (room < key_length_) return false;
  // Each step down costs at most kStride lookups, one per length of child,
  // and a step is taken only where the text holds 16 more bytes of some
  // marker: the cost follows the bytes matched, not the number of markers.
  int id = Child(0, p, 0, key_length_);
  while (id >= 0) {
    const Node& node = nodes_[id];
    if (node.length > node.key_end) {
      // The only marker below: compare its rest at once.
      return room >= node.length &&
             std::memcmp(p + node.key_end, node.text + node.key_end, node.length - node.key_end) ==
                 0 &&
             found(id);
    }
    if (node.marker && found(id)) return true;
    const std::size_t depth = node.key_end;
    int deeper = -1;
    for (std::size_t step = 1; step <= kStride && (node.steps >> (step - 1)) != 0; ++step) {
      if (((node.steps >> (step - 1)) & 1u) == 0) continue;
      if (room - depth < step) break;
      const int child = Child(id, p, depth, step);
      if (child < 0) continue;
      if (step == kStride) {
        deeper = child;
      } else if (found(child)) {
        return true;
      }
    }
    id = deeper;
  }
  return false;
}

int MarkerSearch::EndPatternOf(long open_pair) const {
  if (open_pair < 0 || static_cast<std::size_t>(open_pair) + 1 >= markers_.size()) return -1;
  return pattern_of_[static_cast<std::size_t>(open_pair) + 1];
}

const char* MarkerSearch::FindFirst(const char* begin, const char* end, long open_pair,
                                    Stops stops) const {
  switch (stops) {
    case Stops::kMarkers:
      return FindFirstOf<Stops::kMarkers>(begin, end, open_pair);
    case Stops::kLoneCr:
      return FindFirstOf<Stops::kLoneCr>(begin, end, open_pair);
    case Stops::kLoneCrOrBareLf:
      return FindFirstOf<Stops::kLoneCrOrBareLf>(begin, end, open_pair);
  }
  return end;
}

template <Stops kStops>
const char* MarkerSearch::FindFirstOf(const char* begin, const char* end, long open_pair) const {
  constexpr bool kLoneCrs = kStops != Stops::kMarkers;
  constexpr bool kBareLfs = kStops == Stops::kLoneCrOrBareLf;
  static const textlines::PrefixFilter kNoMarkers;
  const int end_pattern = EndPatternOf(open_pair);
  if (!any_start_ && end_pattern < 0 && !kBareLfs) return kLoneCrs ? FirstCR(begin, end) : end;
  // Within a block the open pair's end matters too; the filter of every
  // marker lets it through with the others, which the check turns away.
  const textlines::PrefixFilter& filter = end_pattern >= 0 ? all_ : starts_;
  for (const char* p = begin;; ++p) {
    if constexpr (kBareLfs) {
      p = textlines::NextCandidateOrLineEnd(filter, p, end, p > begin && p[-1] == '\r');
    } else {
      p = textlines::NextCandidate(filter, p, end, kLoneCrs);
    }
    if (p == end) return p;
    // A CR or an LF is only ever a stop of its own, since no marker holds
    // one; the filter may let through those of a CR LF as well.
    if (*p == '\r') {
      if (kLoneCrs && (end - p < 2 || p[1] != '\n')) return p;
      continue;
    }
    if (*p == '\n') {
      if (kBareLfs && !(p > begin && p[-1] == '\r')) return p;
      continue;
    }
    // Past this point not even the shortest marker fits, though a CR or an
    // LF may.
    if (static_cast<std::size_t>(end - p) < key_length_) {
      if (kBareLfs) return textlines::NextCandidateOrLineEnd(kNoMarkers, p + 1, end, false);
      return kLoneCrs ? FirstCR(p, end) : end;
    }
    if (all_prefixes_.MayBeginAt(p, end) && AnyAt(p, end, [this, end_pattern](int id) {
          return nodes_[id].last_start >= 0 || id == end_pattern;
        })) {
      return p;
    }
  }
}

bool MarkerSearch::StartAt(const char* p, const char* end) const {
  return any_start_ && start_prefixes_.MayBeginAt(p, end) &&
         AnyAt(p, end, [this](int id) { return nodes_[id].last_start >= 0; });
}

void MarkerSearch::Prefixes::Build(const std::vector<std::string_view>& markers) {
  if (markers.empty()) return;
  length_ = sizeof(std::uint64_t);
  for (const std::string_view m : markers) length_ = std::min(length_, m.size());
  std::size_t slots = 16;
  while (slots < 2 * markers.size()) slots *= 2;
  shift_ = 64;
  for (std::size_t n = slots; n > 1; n /= 2) --shift_;
  keys_.assign(slots, 0);
  full_.assign(slots, 0);
  for (const std::string_view m : markers) {
    const std::uint64_t key = Load(m.data(), length_);
    std::size_t slot = Slot(key);
    while (full_[slot] && keys_[slot] != key) slot = (slot + 1) & (slots - 1);
    keys_[slot] = key;
    full_[slot] = 1;
  }
}

bool MarkerSearch::Prefixes::MayBeginAt(const char* p, const char* end) const {
  if (keys_.empty() || static_cast<std::size_t>(end - p) < length_) return false;
  const std::uint64_t key = Load(p, length_);
  for (std::size_t slot = Slot(key); full_[slot]; slot = (slot + 1) & (keys_.size() - 1)) {
    if (keys_[slot] == key) return true;
  }
  return false;
}

long MarkerSearch::LastStartIn(std::string_view line) const {
  long last = -1;
  if (!any_start_) return last;
  const char* end = line.data() + line.size();
  for (const char* p = line.data();; ++p) {
    p = textlines::NextCandidate(starts_, p, end, false);
    if (static_cast<std::size_t>(end - p) < key_length_) return last;
    if (!start_prefixes_.MayBeginAt(p, end)) continue;
    AnyAt(p, end, [this, &last](int id) {
      last = std::max(last, nodes_[id].last_start);
      return false;
    });
  }
}

long MarkerSearch::LastStartLeading(std::string_view lead) const {
  long last = -1;
  if (!any_start_ || !start_prefixes_.MayBeginAt(lead.data(), lead.data() + lead.size())) {
    return last;
  }
  // Every start marker that begins the line is a candidate, the shorter
  // ones too: "\fi" may lead "\fi}" where a longer one is cut off by a
  // letter.
  AnyAt(lead.data(), lead.data() + lead.size(), [this, lead, &last](int id) {
    const Node& node = nodes_[id];
    if (node.last_start > last && LeadsWith(lead, std::string_view(node.text, node.length))) {
      last = node.last_start;
    }
    return false;
  });
  return last;
}

long MarkerSearch::OtherEndLeading(std::string_view lead, long open_pair) const {
  long found = -1;
  if (nodes_.empty()) return found;
  const int open_end = EndPatternOf(open_pair);
  AnyAt(lead.data(), lead.data() + lead.size(), [this, lead, open_end, &found](int id) {
    const Node& node = nodes_[id];
    if (node.some_end < 0 || id == open_end ||
        !LeadsWith(lead, std::string_view(node.text, node.length))) {
      return false;
    }
    found = node.some_end;
    return true;
  });
  return found;
}

const char* MarkerSearch::NextLineThatMatters(const char* begin, const char* end, long open_pair,
                                              Stops stops) const {
  // FindFirst stops at lone CRs only, never at the CR of a CR LF.
  const char* const stop =
      FindFirst(begin, end, open_pair, stops == Stops::kMarkers ? Stops::kLoneCr : stops);
  return stop == end ? end : textlines::StartOfLastLine(begin, stop);
}

long MarkerSearch::LastStartEqualTo(std::string_view text) const {
  const auto found = last_start_of_.find(text);
  return found != last_start_of_.end() ? found->second : -1;
}

long MarkerSearch::OtherEndEqualTo(std::string_view text, long open_pair) const {
  const auto found = end_of_.find(text);
  if (found == end_of_.end()) return -1;
  const std::size_t open_end = static_cast<std::size_t>(open_pair) + 1;
  if (open_pair >= 0 && open_end < markers_.size() && markers_[open_end] == text) return -1;
  return found->second;
}

const char* MarkerSearch::FindOtherEnd(const char* begin, const char* end, long open_pair,
                                       long* found) const {
  const int open_end = EndPatternOf(open_pair);
  if (nodes_.empty()) return end;
  for (const char* p = begin;; ++p) {
    p = textlines::NextCandidate(all_, p, end, false);
    if (static_cast<std::size_t>(end - p) < key_length_) return end;
    if (all_prefixes_.MayBeginAt(p, end) && AnyAt(p, end, [this, open_end, found](int id) {
          if (nodes_[id].some_end < 0 || id == open_end) return false;
          *found = nodes_[id].some_end;
          return true;
        })) {
      return p;
    }
  }
}

}  // namespace markers
