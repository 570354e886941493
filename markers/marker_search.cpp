#include "markers/marker_search.h"

#include <algorithm>
#include <cstring>

#include "textlines/line_ends.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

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

MarkerSearch::MarkerSearch(const MarkerList& markers) : markers_(markers) {
  pattern_of_.assign(markers.size(), -1);
  // In sorted order the markers that share a prefix stand together, so a
  // marker can tell whether any later one shares its next step: if none
  // does, its step stands for the whole marker.
  std::vector<std::size_t> order;
  key_length_ = kMaxKeyLength;
  for (std::size_t i = 0; i < markers.size(); ++i) {
    if (markers[i].empty()) continue;
    order.push_back(i);
    key_length_ = std::min(key_length_, markers[i].size());
    first_bytes_.Add(static_cast<unsigned char>(markers[i][0]));
    if (i % 2 == 0 && start_first_bytes_.find(markers[i][0]) == std::string::npos) {
      start_first_bytes_ += markers[i][0];
    }
  }
  if (order.empty()) {
    key_length_ = 0;
    return;
  }
  first_bytes_or_cr_ = first_bytes_;
  first_bytes_or_cr_.Add('\r');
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

#if defined(__SSE2__)
namespace {

// Positions in 16 bytes at `p` that hold one of the `kCount` bytes in `v`;
// with kSkipCrLf, less the CRs that stand right before an LF, which only
// end a line. Reads 17 bytes then.
template <int kCount, bool kSkipCrLf>
int Hits(const char* p, const __m128i* v) {
  const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i hits = _mm_cmpeq_epi8(block, v[0]);
  for (int i = 1; i < kCount; ++i) hits = _mm_or_si128(hits, _mm_cmpeq_epi8(block, v[i]));
  if (kSkipCrLf) {
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    const __m128i cr_lf = _mm_and_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('\r')),
                                        _mm_cmpeq_epi8(next, _mm_set1_epi8('\n')));
    hits = _mm_andnot_si128(cr_lf, hits);
  }
  return _mm_movemask_epi8(hits);
}

// The vector scan, 64 bytes a step while nothing is found: text between
// markers is long, and this runs at about the speed of memchr.
template <int kCount, bool kSkipCrLf>
const char* VectorScan(const unsigned char* bytes, const char* p, const char* end) {
  __m128i v[kCount];
  for (int i = 0; i < kCount; ++i) v[i] = _mm_set1_epi8(static_cast<char>(bytes[i]));
  while (end - p >= 65) {
    _mm_prefetch(p + 2048, _MM_HINT_T0);
    if ((Hits<kCount, kSkipCrLf>(p, v) | Hits<kCount, kSkipCrLf>(p + 16, v) |
         Hits<kCount, kSkipCrLf>(p + 32, v) | Hits<kCount, kSkipCrLf>(p + 48, v)) != 0) {
      break;
    }
    p += 64;
  }
  while (end - p >= 17) {
    const int mask = Hits<kCount, kSkipCrLf>(p, v);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
  return p;
}

#if defined(__GNUC__) && defined(__x86_64__)
#define TEXSNIP_HAVE_AVX2 1

// The same, 32 bytes a vector, where the processor has AVX2: the scan is a
// third of the kernel's time.
template <int kCount, bool kSkipCrLf>
__attribute__((target("avx2"))) std::uint32_t Hits32(const char* p, const __m256i* v) {
  const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  __m256i hits = _mm256_cmpeq_epi8(block, v[0]);
  for (int i = 1; i < kCount; ++i) hits = _mm256_or_si256(hits, _mm256_cmpeq_epi8(block, v[i]));
  if (kSkipCrLf) {
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
    const __m256i cr_lf = _mm256_and_si256(_mm256_cmpeq_epi8(block, _mm256_set1_epi8('\r')),
                                           _mm256_cmpeq_epi8(next, _mm256_set1_epi8('\n')));
    hits = _mm256_andnot_si256(cr_lf, hits);
  }
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(hits));
}

template <int kCount, bool kSkipCrLf>
__attribute__((target("avx2"))) const char* VectorScanAvx2(const unsigned char* bytes,
                                                           const char* p, const char* end) {
  __m256i v[kCount];
  for (int i = 0; i < kCount; ++i) v[i] = _mm256_set1_epi8(static_cast<char>(bytes[i]));
  while (end - p >= 65) {
    // The scan is the first to read the text, from memory; asking for it
    // 2 KiB ahead took the kernel from 2.5 to 2.8 GiB/s.
    _mm_prefetch(p + 2048, _MM_HINT_T0);
    const std::uint64_t mask = Hits32<kCount, kSkipCrLf>(p, v) |
                               static_cast<std::uint64_t>(Hits32<kCount, kSkipCrLf>(p + 32, v))
                                   << 32;
    if (mask != 0) return p + __builtin_ctzll(mask);
    p += 64;
  }
  return VectorScan<kCount, kSkipCrLf>(bytes, p, end);
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

template <bool kSkipCrLf>
const char* ScanFor(int count, const unsigned char* bytes, const char* p, const char* end) {
#if defined(TEXSNIP_HAVE_AVX2)
  if (HasAvx2()) {
    if (count == 1) return VectorScanAvx2<1, kSkipCrLf>(bytes, p, end);
    if (count == 2) return VectorScanAvx2<2, kSkipCrLf>(bytes, p, end);
    if (count == 3) return VectorScanAvx2<3, kSkipCrLf>(bytes, p, end);
    return VectorScanAvx2<4, kSkipCrLf>(bytes, p, end);
  }
#endif
  if (count == 1) return VectorScan<1, kSkipCrLf>(bytes, p, end);
  if (count == 2) return VectorScan<2, kSkipCrLf>(bytes, p, end);
  if (count == 3) return VectorScan<3, kSkipCrLf>(bytes, p, end);
  return VectorScan<4, kSkipCrLf>(bytes, p, end);
}

}  // namespace
#endif

void MarkerSearch::StopBytes::Add(unsigned char byte) {
  if (table[byte]) return;
  table[byte] = true;
  if (count < 4) bytes[count] = byte;
  ++count;
}

const char* MarkerSearch::NextStop(const StopBytes& stops, const char* p, const char* end,
                                   bool skip_cr_lf) {
  if (stops.count == 1 && !skip_cr_lf) {
    const void* hit = std::memchr(p, stops.bytes[0], static_cast<std::size_t>(end - p));
    return hit != nullptr ? static_cast<const char*>(hit) : end;
  }
#if defined(__SSE2__)
  if (stops.count <= 4) {
    p = skip_cr_lf ? ScanFor<true>(stops.count, stops.bytes, p, end)
                   : ScanFor<false>(stops.count, stops.bytes, p, end);
  }
#endif
  // The tail, or every byte where there are too many to compare at once.
  for (; p < end; ++p) {
    if (!stops.table[static_cast<unsigned char>(*p)]) continue;
    if (skip_cr_lf && *p == '\r' && end - p >= 2 && p[1] == '\n') continue;
    break;
  }
  return p;
}

int MarkerSearch::EndPatternOf(long open_pair) const {
  if (open_pair < 0 || static_cast<std::size_t>(open_pair) + 1 >= markers_.size()) return -1;
  return pattern_of_[static_cast<std::size_t>(open_pair) + 1];
}

const char* MarkerSearch::FindFirst(const char* begin, const char* end, long open_pair,
                                    bool stop_at_cr) const {
  const int end_pattern = EndPatternOf(open_pair);
  if (!any_start_ && end_pattern < 0) return stop_at_cr ? FirstCR(begin, end) : end;
  const StopBytes& stops = stop_at_cr ? first_bytes_or_cr_ : first_bytes_;
  for (const char* p = begin;; ++p) {
    p = NextStop(stops, p, end, stop_at_cr);
    if (p == end || *p == '\r') {
      // A CR is only ever a stop of its own: no marker holds one.
      if (p == end || stop_at_cr) return p;
    }
    // Past this point not even the shortest marker fits, though a CR may.
    if (static_cast<std::size_t>(end - p) < key_length_) return stop_at_cr ? FirstCR(p, end) : end;
    if (AnyAt(p, end, [this, end_pattern](int id) {
          return nodes_[id].last_start >= 0 || id == end_pattern;
        })) {
      return p;
    }
  }
}

bool MarkerSearch::StartAt(const char* p, const char* end) const {
  return any_start_ && AnyAt(p, end, [this](int id) { return nodes_[id].last_start >= 0; });
}

long MarkerSearch::LastStartIn(std::string_view line) const {
  long last = -1;
  if (!any_start_) return last;
  const char* end = line.data() + line.size();
  for (const char* p = line.data();; ++p) {
    p = NextStop(first_bytes_, p, end, false);
    if (static_cast<std::size_t>(end - p) < key_length_) return last;
    AnyAt(p, end, [this, &last](int id) {
      last = std::max(last, nodes_[id].last_start);
      return false;
    });
  }
}

bool MarkerSearch::EndOccurs(long open_pair, std::string_view line) const {
  // An unpaired last start marker has no end marker to look for: like an
  // empty one, nothing closes its block but another start marker.
  const std::size_t end = static_cast<std::size_t>(open_pair) + 1;
  return open_pair >= 0 && end < markers_.size() && Occurs(markers_[end], line);
}

const char* MarkerSearch::NextLineThatMatters(const char* begin, const char* end,
                                              long open_pair) const {
  const char* stop = FindFirst(begin, end, open_pair, /*stop_at_cr=*/true);
  while (stop + 1 < end && *stop == '\r' && stop[1] == '\n') {
    stop = FindFirst(stop + 2, end, open_pair, /*stop_at_cr=*/true);
  }
  return stop == end ? end : textlines::StartOfLastLine(begin, stop);
}

long MarkerSearch::LastStartEqualTo(std::string_view text) const {
  const auto found = last_start_of_.find(text);
  return found != last_start_of_.end() ? found->second : -1;
}

long MarkerSearch::EndEqualTo(std::string_view text) const {
  const auto found = end_of_.find(text);
  return found != end_of_.end() ? found->second : -1;
}

const char* MarkerSearch::FindOtherEnd(const char* begin, const char* end, long open_pair,
                                       long* found) const {
  const int open_end = EndPatternOf(open_pair);
  if (nodes_.empty()) return end;
  for (const char* p = begin;; ++p) {
    p = NextStop(first_bytes_, p, end, /*skip_cr_lf=*/false);
    if (static_cast<std::size_t>(end - p) < key_length_) return end;
    if (AnyAt(p, end, [this, open_end, found](int id) {
          if (nodes_[id].some_end < 0 || id == open_end) return false;
          *found = nodes_[id].some_end;
          return true;
        })) {
      return p;
    }
  }
}

}  // namespace markers
