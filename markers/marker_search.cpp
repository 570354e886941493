#include "markers/marker_search.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace markers {

namespace {

constexpr std::size_t kMaxKeyLength = 16;

std::uint64_t Load(const char* p, std::size_t n) {
  std::uint64_t value = 0;
  std::memcpy(&value, p, n);
  return value;
}

}  // namespace

MarkerSearch::MarkerSearch(const MarkerList& markers) : markers_(markers) {
  std::unordered_map<std::string_view, int> ids;
  pattern_of_.assign(markers.size(), -1);
  for (std::size_t i = 0; i < markers.size(); ++i) {
    const std::string_view text = markers[i];
    if (text.empty()) continue;
    auto found = ids.find(text);
    if (found == ids.end()) {
      found = ids.emplace(text, static_cast<int>(patterns_.size())).first;
      patterns_.push_back(Pattern{text});
    }
    pattern_of_[i] = found->second;
    if (i % 2 == 0) {
      // The list is walked in order, so the last start index wins.
      patterns_[found->second].last_start = static_cast<long>(i);
      any_start_ = true;
    }
  }
  if (patterns_.empty()) return;

  key_length_ = kMaxKeyLength;
  for (const Pattern& pattern : patterns_) {
    key_length_ = std::min(key_length_, pattern.text.size());
    const unsigned char first = static_cast<unsigned char>(pattern.text[0]);
    if (!is_first_[first]) {
      is_first_[first] = true;
      if (first_count_ < 3) first_bytes_[first_count_] = first;
      ++first_count_;
    }
  }
  std::size_t slot_count = 16;
  slot_shift_ = 60;
  while (slot_count < 2 * patterns_.size()) {
    slot_count *= 2;
    --slot_shift_;
  }
  slots_.assign(slot_count, -1);
  for (int id = static_cast<int>(patterns_.size()) - 1; id >= 0; --id) {
    const std::size_t slot = Slot(patterns_[id].text.data());
    patterns_[id].next = slots_[slot];
    slots_[slot] = id;
  }
}

std::size_t MarkerSearch::Slot(const char* p) const {
  // Only the shortest marker's length is hashed, so every marker can be
  // looked up by the bytes at a candidate position.
  const std::size_t low = std::min<std::size_t>(key_length_, 8);
  std::uint64_t hash = Load(p, low) * 0x9E3779B97F4A7C15ull;
  if (key_length_ > 8) hash ^= Load(p + 8, key_length_ - 8) * 0xC2B2AE3D27D4EB4Full;
  return static_cast<std::size_t>(hash >> slot_shift_);
}

bool MarkerSearch::Matches(const Pattern& pattern, const char* p, const char* end) const {
  const std::size_t size = pattern.text.size();
  return static_cast<std::size_t>(end - p) >= size &&
         std::memcmp(p, pattern.text.data(), size) == 0;
}

const char* MarkerSearch::NextCandidate(const char* p, const char* end) const {
  if (first_count_ == 1) {
    const void* hit = std::memchr(p, first_bytes_[0], static_cast<std::size_t>(end - p));
    return hit != nullptr ? static_cast<const char*>(hit) : end;
  }
#if defined(__SSE2__)
  if (first_count_ <= 3) {
    const __m128i a = _mm_set1_epi8(static_cast<char>(first_bytes_[0]));
    const __m128i b = _mm_set1_epi8(static_cast<char>(first_bytes_[1]));
    const __m128i c = _mm_set1_epi8(static_cast<char>(first_bytes_[first_count_ - 1]));
    while (end - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, a), _mm_cmpeq_epi8(v, b)),
                                        _mm_cmpeq_epi8(v, c));
      const int mask = _mm_movemask_epi8(hits);
      if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
      p += 16;
    }
  }
#endif
  while (p < end && !is_first_[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

const char* MarkerSearch::FindFirst(const char* begin, const char* end, long open_pair) const {
  int end_pattern = -1;
  if (open_pair >= 0 && static_cast<std::size_t>(open_pair) + 1 < markers_.size()) {
    end_pattern = pattern_of_[static_cast<std::size_t>(open_pair) + 1];
  }
  if (!any_start_ && end_pattern < 0) return end;
  for (const char* p = begin;; ++p) {
    p = NextCandidate(p, end);
    // Past this point not even the shortest marker fits.
    if (static_cast<std::size_t>(end - p) < key_length_) return end;
    for (int id = slots_[Slot(p)]; id >= 0; id = patterns_[id].next) {
      const Pattern& pattern = patterns_[id];
      if ((pattern.last_start >= 0 || id == end_pattern) && Matches(pattern, p, end)) return p;
    }
  }
}

long MarkerSearch::LastStartIn(std::string_view line) const {
  long last = -1;
  if (!any_start_) return last;
  const char* end = line.data() + line.size();
  for (const char* p = line.data();; ++p) {
    p = NextCandidate(p, end);
    if (static_cast<std::size_t>(end - p) < key_length_) return last;
    for (int id = slots_[Slot(p)]; id >= 0; id = patterns_[id].next) {
      const Pattern& pattern = patterns_[id];
      if (pattern.last_start > last && Matches(pattern, p, end)) last = pattern.last_start;
    }
  }
}

bool MarkerSearch::EndOccurs(long open_pair, std::string_view line) const {
  // An unpaired last start marker has no end marker to look for: like an
  // empty one, nothing closes its block but another start marker.
  const std::size_t end = static_cast<std::size_t>(open_pair) + 1;
  if (open_pair < 0 || end >= markers_.size() || markers_[end].empty()) return false;
  return line.find(markers_[end]) != std::string_view::npos;
}

}  // namespace markers
