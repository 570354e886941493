#include "textlines/prefix_filter.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>

#include "textlines/vectors.h"

namespace textlines {

namespace {

// How often each byte stands in LaTeX sources, in ten-thousandths: 5.6 MB
// of .tex files from five public projects (a logic textbook, a type theory
// book, a thesis template, lecture notes on economics and a paper written
// in literate code). A byte not listed is taken to be rarer than these.
struct Share {
  char byte;
  int share;
};
constexpr Share kShares[] = {
    {' ', 1246}, {'e', 768}, {'t', 578},  {'i', 504}, {'n', 484}, {'a', 476}, {'o', 473},
    {'s', 376},  {'r', 347}, {'\\', 341}, {'l', 295}, {'h', 233}, {'d', 232}, {'c', 229},
    {'\n', 225}, {'{', 213}, {'}', 212},  {'$', 207}, {'f', 201}, {'m', 198}, {'p', 195},
    {'u', 191},  {'g', 120}, {'b', 113},  {'y', 104}, {',', 94},  {'.', 72},  {'w', 72},
    {'x', 66},   {'v', 65},  {'(', 62},   {')', 62},  {'!', 59},  {'A', 45},  {'_', 42},
    {'-', 42},   {':', 37},  {'[', 32},   {']', 32},  {'q', 32},  {'1', 30},  {'T', 27},
    {'B', 27},   {'S', 25},  {'k', 24},   {'0', 23},  {'C', 21},  {'%', 21},  {'\'', 20},
    {'2', 18},   {'=', 18},  {'D', 16},   {'I', 16},  {'F', 15},  {'P', 15},  {'R', 15},
    {'G', 15},   {'~', 15},  {'*', 15},   {'L', 14},  {'M', 13},  {'j', 12},  {'&', 11},
    {'z', 11},   {'N', 10},  {'^', 10},   {'/', 9},   {'E', 9},   {'`', 8},   {'3', 8},
    {'O', 8},    {'W', 7},   {'+', 6},    {'5', 6},   {';', 6},   {'4', 6},   {'<', 4},
};
constexpr int kRareShare = 2;

// Bytes are not independent in LaTeX: the commands below come in the same
// spelling again and again, so a probe of their bytes passes far more often
// than the bytes' shares alone say. Counted in the same sources, per MB.
struct Fragment {
  std::string_view text;
  double per_mb;
};
constexpr Fragment kFragments[] = {
    // The environments that no name below stands for.
    {"\\begin{", 164},
    {"\\end{", 164},
    {"\\item", 695},
    {"\\\\", 622},
    {"\\emph{", 547},
    {"\\in ", 429},
    {"\\to ", 414},
    {"\\index{", 321},
    {"\\label{", 216},
    {"\\text{", 144},
    {"\\frac{", 99},
    {"\\right", 88},
    {"\\left", 66},
    {"\\eqref{", 52},
    {"\\ref{", 46},
    {"\\cite{", 42},
    {"\\textbf{", 42},
    // A source whose parts are marked by guards has many, of other names.
    {"%<*", 100},
    {"%</", 100},
};
// The commonest environments, each opened and closed this many times per
// MB of the same sources: a probe past \begin{ looks at their names far
// more often than at any other bytes, and a test that lets \begin{document}
// or \begin{enumerate} through stops twice a KB.
constexpr Fragment kEnvironments[] = {
    {"proof", 191},    {"align*", 164},   {"enumerate", 142}, {"document", 136},   {"defn", 98},
    {"prob", 78},      {"prop", 71},      {"itemize", 68},    {"ex", 62},          {"thm", 59},
    {"lem", 58},       {"equation*", 52}, {"code", 52},       {"explain", 44},     {"center", 27},
    {"prooftree", 27}, {"cor", 24},       {"pmatrix", 22},    {"tikzpicture", 21}, {"quote", 20},
    {"tabular", 19},   {"cases", 19},     {"equation", 18},   {"align", 17},
};

// The fragments with the environments opened and closed, made once.
const std::vector<Fragment>& LatexFragments() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> t;
    for (const Fragment& e : kEnvironments) {
      t.push_back("\\begin{" + std::string(e.text) + "}");
      t.push_back("\\end{" + std::string(e.text) + "}");
    }
    return t;
  }();
  static const std::vector<Fragment> fragments = [] {
    std::vector<Fragment> f(std::begin(kFragments), std::end(kFragments));
    for (std::size_t i = 0; i < texts.size(); ++i) {
      f.push_back({texts[i], kEnvironments[i / 2].per_mb});
    }
    return f;
  }();
  return fragments;
}

// How often a string that the filter need not let through, but that the
// text is known to hold, is taken to occur: as often as a label.
constexpr double kNeighbourPerMb = 200;

// The cost of a position that passes, in the time of probing this many
// bytes once: a check of a candidate costs about a hundred cycles, a probe
// about two and a half for 64 bytes.
constexpr double kCheckCost = 2500;
// A probe of a byte that every string has is a compare, not two lookups.
constexpr double kExactProbeCost = 0.3;
// Costs closer than this are the same to the estimate: about ten places
// in a MB that pass or not.
constexpr double kSameCost = 0.025;

using Tuple = std::array<unsigned char, PrefixFilter::kMaxProbes>;

struct Layout {
  int probes = 0;
  std::size_t offset[PrefixFilter::kMaxProbes] = {};
};

struct Tables {
  unsigned char low[PrefixFilter::kMaxProbes][16] = {};
  unsigned char high[PrefixFilter::kMaxProbes][16] = {};
};

const std::array<double, 256>& Shares() {
  static const std::array<double, 256> shares = [] {
    std::array<double, 256> s;
    s.fill(kRareShare / 10000.0);
    for (const Share& share : kShares)
      s[static_cast<unsigned char>(share.byte)] = share.share / 10000.0;
    return s;
  }();
  return shares;
}

// The strings' bytes at the layout's offsets, each tuple once, in order.
std::vector<Tuple> TuplesOf(const std::vector<std::string_view>& strings, const Layout& layout) {
  std::vector<Tuple> tuples;
  tuples.reserve(strings.size());
  for (const std::string_view s : strings) {
    Tuple t = {};
    for (int k = 0; k < layout.probes; ++k) t[k] = static_cast<unsigned char>(s[layout.offset[k]]);
    tuples.push_back(t);
  }
  std::sort(tuples.begin(), tuples.end());
  tuples.erase(std::unique(tuples.begin(), tuples.end()), tuples.end());
  return tuples;
}

// The group of each tuple: its own while there are no more than eight;
// otherwise eight runs of neighbours in order, which share leading bytes
// and so let through few bytes that none of them has.
int GroupOf(std::size_t index, std::size_t count) {
  return count <= 8 ? static_cast<int>(index) : static_cast<int>(index * 8 / count);
}

Tables TablesOf(const std::vector<Tuple>& tuples, int probes) {
  Tables tables;
  for (std::size_t i = 0; i < tuples.size(); ++i) {
    const unsigned bit = 1u << GroupOf(i, tuples.size());
    for (int k = 0; k < probes; ++k) {
      tables.low[k][tuples[i][k] & 15] |= bit;
      tables.high[k][tuples[i][k] >> 4] |= bit;
    }
  }
  return tables;
}

// The share of positions of a LaTeX source that the tables let through.
double PassingShare(const Tables& tables, const Layout& layout, int groups,
                    const std::vector<Fragment>& fragments) {
  const std::array<double, 256>& shares = Shares();
  double total = 0;
  for (int group = 0; group < groups; ++group) {
    const unsigned bit = 1u << group;
    bool passes[PrefixFilter::kMaxProbes][256];
    double share[PrefixFilter::kMaxProbes];
    bool used = true;
    for (int k = 0; k < layout.probes; ++k) {
      share[k] = 0;
      for (int c = 0; c < 256; ++c) {
        passes[k][c] = (tables.low[k][c & 15] & tables.high[k][c >> 4] & bit) != 0;
        if (passes[k][c]) share[k] += shares[c];
      }
      used = used && share[k] > 0;
    }
    if (!used) continue;
    double independent = 1;
    for (int k = 0; k < layout.probes; ++k) independent *= share[k];
    total += independent;
    // A fragment that holds the probed bytes at some place passes as often
    // as it occurs, times the shares of the probes that fall past its end.
    for (const Fragment& fragment : fragments) {
      for (std::size_t at = 0; at < fragment.text.size(); ++at) {
        double passing = fragment.per_mb / (1 << 20);
        for (int k = 0; k < layout.probes && passing > 0; ++k) {
          const std::size_t i = at + layout.offset[k];
          if (i < fragment.text.size()) {
            if (!passes[k][static_cast<unsigned char>(fragment.text[i])]) passing = 0;
          } else {
            passing *= share[k];
          }
        }
        total += passing;
      }
    }
  }
  return total;
}

}  // namespace

PrefixFilter::PrefixFilter(const std::vector<std::string_view>& strings,
                           const std::vector<std::string_view>& neighbours) {
  if (strings.empty()) return;
  std::vector<Fragment> fragments = LatexFragments();
  for (const std::string_view s : neighbours) fragments.push_back({s, kNeighbourPerMb});
  std::size_t shortest = strings[0].size();
  for (const std::string_view s : strings) shortest = std::min(shortest, s.size());
  if (shortest == 0) return;
  // Many strings make each layout dearer to weigh, and spread their bytes
  // over every group, where far offsets gain little.
  const std::size_t reach =
      std::min(shortest, strings.size() > 64 ? std::size_t{6} : kMaxOffset + 1);
  std::vector<Layout> layouts;
  layouts.push_back({1, {0}});
  for (std::size_t a = 1; a < reach; ++a) {
    layouts.push_back({2, {0, a}});
    for (std::size_t b = a + 1; b < reach; ++b) layouts.push_back({3, {0, a, b}});
  }
  // Every layout is weighed before one is picked, since the pick compares
  // each with the cheapest.
  struct Weighed {
    std::vector<Tuple> tuples;
    Tables tables;
    bool exact[kMaxProbes] = {};
    double cost = 0;
  };
  const auto weigh = [&](const Layout& layout) {
    Weighed w;
    w.tuples = TuplesOf(strings, layout);
    w.tables = TablesOf(w.tuples, layout.probes);
    double probe_cost = 0;
    for (int k = 0; k < layout.probes; ++k) {
      w.exact[k] = std::all_of(w.tuples.begin(), w.tuples.end(),
                               [&](const Tuple& t) { return t[k] == w.tuples[0][k]; });
      probe_cost += w.exact[k] ? kExactProbeCost : 1;
    }
    const int groups = static_cast<int>(std::min<std::size_t>(w.tuples.size(), 8));
    w.cost = probe_cost + kCheckCost * PassingShare(w.tables, layout, groups, fragments);
    return w;
  };
  std::vector<double> costs;
  for (const Layout& layout : layouts) costs.push_back(weigh(layout).cost);
  const double cheapest = *std::min_element(costs.begin(), costs.end());
  // Of the layouts that cost about as little as the cheapest, the one that
  // reaches furthest is kept: the estimate cannot see names that share a
  // string's beginning but end sooner or later (\begin{sol},
  // \begin{solutions}), and a probe near its end turns them away.
  std::size_t pick = 0;
  const auto furthest = [&](std::size_t i) { return layouts[i].offset[layouts[i].probes - 1]; };
  for (std::size_t i = 0; i < layouts.size(); ++i) {
    if (costs[i] >= cheapest + kSameCost) continue;
    if (costs[pick] >= cheapest + kSameCost || furthest(i) > furthest(pick) ||
        (furthest(i) == furthest(pick) && costs[i] < costs[pick])) {
      pick = i;
    }
  }
  const Layout& layout = layouts[pick];
  const Weighed w = weigh(layout);
  probes_ = layout.probes;
  std::copy(layout.offset, layout.offset + kMaxProbes, offset_);
  std::copy(&w.tables.low[0][0], &w.tables.low[0][0] + sizeof w.tables.low, &low_[0][0]);
  std::copy(&w.tables.high[0][0], &w.tables.high[0][0] + sizeof w.tables.high, &high_[0][0]);
  // The vector steps take the exact probes first.
  int order[kMaxProbes] = {};
  for (int k = 0; k < probes_; ++k) {
    if (w.exact[k]) order[exact_probes_++] = k;
  }
  for (int k = 0, other = exact_probes_; k < probes_; ++k) {
    if (!w.exact[k]) order[other++] = k;
  }
  for (int k = 0; k < probes_; ++k) {
    const int probe = order[k];
    wide_[k].offset = offset_[probe];
    for (int part = 0; part < 4; ++part) {
      std::memcpy(wide_[k].low + 16 * part, low_[probe], 16);
      std::memcpy(wide_[k].high + 16 * part, high_[probe], 16);
    }
    std::memset(wide_[k].byte, w.tuples[0][probe], sizeof wide_[k].byte);
  }
}

namespace {

// What a scan stops at besides the filter's places.
constexpr int kLoneCr = 1;  // a CR that is not right before an LF
constexpr int kBareLf = 2;  // an LF that has no CR right before it

template <int kWhat>
const char* NextCandidateBytes(const PrefixFilter& filter, const char* p, const char* end,
                               bool cr_before) {
  for (; p < end; ++p) {
    if (filter.MayBeginAt(p, end)) return p;
    if ((kWhat & kLoneCr) && *p == '\r' && (end - p < 2 || p[1] != '\n')) return p;
    if ((kWhat & kBareLf) && *p == '\n' && !cr_before) return p;
    cr_before = *p == '\r';
  }
  return end;
}

#if defined(TEXSNIP_HAVE_AVX2)

// Each width leaves what it cannot read whole, with the bytes its probes
// read past a vector, to the next narrower one, and tells it whether the
// last byte it read was a CR.

template <int kProbes, int kExact, int kWhat>
__attribute__((target("ssse3"))) const char* NextCandidate128(const PrefixFilter& filter,
                                                              const char* p, const char* end,
                                                              bool cr_before) {
  vectors::Filter128 v;
  vectors::Load<kProbes, kExact>(filter, &v);
  unsigned carry = cr_before ? 1 : 0;
  while (end - p >= 16 + static_cast<std::ptrdiff_t>(PrefixFilter::kMaxOffset) + 1) {
    unsigned hits = kProbes > 0 ? vectors::Candidates<kProbes, kExact>(v, p) : 0;
    if (kWhat != 0) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const unsigned crs =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8('\r'))));
      const unsigned lfs =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8('\n'))));
      if (kWhat & kLoneCr) hits |= crs & ~(lfs >> 1 | (p[16] == '\n' ? 0x8000u : 0u));
      if (kWhat & kBareLf) hits |= lfs & ~(crs << 1 | carry);
      carry = crs >> 15;
    }
    if (hits != 0) return p + __builtin_ctz(hits);
    p += 16;
  }
  return NextCandidateBytes<kWhat>(filter, p, end, carry != 0);
}

template <int kProbes, int kExact, int kWhat>
__attribute__((target("avx2"))) const char* NextCandidate256(const PrefixFilter& filter,
                                                             const char* p, const char* end,
                                                             bool cr_before) {
  vectors::Filter256 v;
  vectors::Load<kProbes, kExact>(filter, &v);
  std::uint32_t carry = cr_before ? 1 : 0;
  while (end - p >= 32 + static_cast<std::ptrdiff_t>(PrefixFilter::kMaxOffset) + 1) {
    std::uint32_t hits = kProbes > 0 ? vectors::Candidates<kProbes, kExact>(v, p) : 0;
    if (kWhat != 0) {
      const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      const std::uint32_t crs = static_cast<std::uint32_t>(
          _mm256_movemask_epi8(_mm256_cmpeq_epi8(block, _mm256_set1_epi8('\r'))));
      const std::uint32_t lfs = static_cast<std::uint32_t>(
          _mm256_movemask_epi8(_mm256_cmpeq_epi8(block, _mm256_set1_epi8('\n'))));
      if (kWhat & kLoneCr) hits |= crs & ~(lfs >> 1 | (p[32] == '\n' ? 0x80000000u : 0u));
      if (kWhat & kBareLf) hits |= lfs & ~(crs << 1 | carry);
      carry = crs >> 31;
    }
    if (hits != 0) return p + __builtin_ctz(hits);
    p += 32;
  }
  return NextCandidate128<kProbes, kExact, kWhat>(filter, p, end, carry != 0);
}

// The stops of 64 places at `p`, whose bytes from `p` on are `block` and
// `next` (one further on); `carry` tells whether the byte before `p` is a
// CR, and is kept up to date.
template <int kWhat>
__attribute__((target("avx512f,avx512bw"), always_inline)) inline std::uint64_t LineEndStops(
    __m512i block, __m512i next, std::uint64_t* carry) {
  const std::uint64_t crs = _mm512_cmpeq_epi8_mask(block, _mm512_set1_epi8('\r'));
  std::uint64_t hits = 0;
  if (kWhat & kLoneCr) hits |= crs & ~_mm512_cmpeq_epi8_mask(next, _mm512_set1_epi8('\n'));
  if (kWhat & kBareLf) {
    hits |= _mm512_cmpeq_epi8_mask(block, _mm512_set1_epi8('\n')) & ~(crs << 1 | *carry);
  }
  *carry = crs >> 63;
  return hits;
}

// A superset of the line end stops of 64 places at `p`, from the byte
// before `p` on: wherever an LF does not follow a CR, or a CR is not
// followed by an LF, the bits of LFs at `p` and of CRs one byte before
// differ. A lone CR shows one place after it.
template <int kWhat>
__attribute__((target("avx512f,avx512bw"), always_inline)) inline std::uint64_t LineEndsMayStop(
    const char* p) {
  const std::uint64_t lfs = _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(p), _mm512_set1_epi8('\n'));
  const std::uint64_t crs =
      _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(p - 1), _mm512_set1_epi8('\r'));
  if (kWhat == kLoneCr) return crs & ~lfs;
  if (kWhat == kBareLf) return lfs & ~crs;
  return lfs ^ crs;
}

// The exact stops of 64 places at `p`, `carry` as for LineEndStops.
template <int kProbes, int kExact, int kWhat>
__attribute__((target("avx512f,avx512bw"), always_inline)) inline std::uint64_t Stops512(
    const vectors::Filter512& v, const char* p, std::uint64_t* carry) {
  std::uint64_t hits = kProbes > 0 ? vectors::Candidates<kProbes, kExact>(v, p) : 0;
  if (kWhat != 0) {
    hits |= LineEndStops<kWhat>(_mm512_loadu_si512(p), _mm512_loadu_si512(p + 1), carry);
  }
  return hits;
}

template <int kProbes, int kExact, int kWhat>
__attribute__((target("avx512f,avx512bw"))) const char* NextCandidate512(const PrefixFilter& filter,
                                                                         const char* p,
                                                                         const char* end,
                                                                         bool cr_before) {
  vectors::Filter512 v;
  vectors::Load<kProbes, kExact>(filter, &v);
  std::uint64_t carry = cr_before ? 1 : 0;
  constexpr std::ptrdiff_t kStep = 64 + static_cast<std::ptrdiff_t>(PrefixFilter::kMaxOffset) + 1;
  if (end - p >= kStep) {
    if (const std::uint64_t hits = Stops512<kProbes, kExact, kWhat>(v, p, &carry))
      return p + __builtin_ctzll(hits);
    p += 64;
    // Most of a text has nothing to stop at, so the scan looks at 128
    // places a branch, and tests line ends by a cheaper rule that may stop
    // where the exact one would not: an LF and the byte before it being a
    // CR disagree. It needs the byte before, which the first step leaves
    // readable. Where the rule fires, the exact steps look again from the
    // byte before the 128 places, since the rule's lone CRs lie one place
    // back. With one branch a step the scan ran at a third to a half of
    // the speed at which memchr reads the same bytes; with this and the
    // steps built for their kinds of probe, a second run of LaTeX sources
    // with one guard went from 0.7 of the speed of copying them to about 1.
    while (end - p >= kStep + 64 + 1) {
      // A second run reads nothing else, straight from memory.
      vectors::PrefetchAhead(p, 2048);
      std::uint64_t quick = kProbes > 0 ? vectors::Candidates<kProbes, kExact>(v, p) |
                                              vectors::Candidates<kProbes, kExact>(v, p + 64)
                                        : 0;
      if (kWhat != 0) quick |= LineEndsMayStop<kWhat>(p) | LineEndsMayStop<kWhat>(p + 64);
      if (quick == 0) {
        p += 128;
        continue;
      }
      --p;
      carry = p[-1] == '\r';
      for (int step = 0; step < 2; ++step, p += 64) {
        if (const std::uint64_t hits = Stops512<kProbes, kExact, kWhat>(v, p, &carry))
          return p + __builtin_ctzll(hits);
      }
    }
    // The rule passed the byte before `p` without the exact test.
    --p;
    carry = p[-1] == '\r';
  }
  while (end - p >= kStep) {
    if (const std::uint64_t hits = Stops512<kProbes, kExact, kWhat>(v, p, &carry))
      return p + __builtin_ctzll(hits);
    p += 64;
  }
  // The last bytes, too few for the loads, are looked at in a copy padded
  // with zeros, 64 places at a time: a byte at a time, the short lines that
  // the search looks into took a sixth of the kernel's time.
  const std::size_t reach = kProbes > 0 ? filter.Offset(kProbes - 1) : 0;
  while (p < end) {
    alignas(64) char tail[64 + 64 + PrefixFilter::kMaxOffset + 1] = {};
    const std::size_t left = static_cast<std::size_t>(end - p);
    std::memcpy(tail, p, left);
    const auto below = [](std::size_t n) {
      return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
    };
    // A place whose probes would read past the end begins no string.
    std::uint64_t hits = kProbes > 0 ? vectors::Candidates<kProbes, kExact>(v, tail) &
                                           below(left > reach ? left - reach : 0)
                                     : 0;
    if (kWhat != 0) {
      // Past the end stand zeros, so a CR that ends the text is lone.
      hits |= LineEndStops<kWhat>(_mm512_loadu_si512(tail), _mm512_loadu_si512(tail + 1), &carry) &
              below(left);
    }
    if (hits != 0) return p + __builtin_ctzll(hits);
    p += std::min<std::size_t>(left, 64);
  }
  return end;
}

template <int kProbes, int kExact, int kWhat>
const char* NextCandidateAtWidth(const PrefixFilter& filter, const char* p, const char* end,
                                 bool cr_before) {
  if (vectors::HasAvx512())
    return NextCandidate512<kProbes, kExact, kWhat>(filter, p, end, cr_before);
  if (vectors::HasAvx2())
    return NextCandidate256<kProbes, kExact, kWhat>(filter, p, end, cr_before);
  return NextCandidate128<kProbes, kExact, kWhat>(filter, p, end, cr_before);
}

#endif  // TEXSNIP_HAVE_AVX2

template <int kWhat>
const char* NextCandidateOf(const PrefixFilter& filter, const char* p, const char* end,
                            bool cr_before) {
#if defined(TEXSNIP_HAVE_AVX2)
  if (vectors::HasSsse3()) {
    return vectors::WithShape(&filter, [&](auto probes, auto exact) {
      return NextCandidateAtWidth<decltype(probes)::value, decltype(exact)::value, kWhat>(
          filter, p, end, cr_before);
    });
  }
#endif
  return NextCandidateBytes<kWhat>(filter, p, end, cr_before);
}

}  // namespace

const char* NextCandidate(const PrefixFilter& filter, const char* p, const char* end,
                          bool lone_cr) {
  if (filter.Probes() == 0 && !lone_cr) return end;
  return lone_cr ? NextCandidateOf<kLoneCr>(filter, p, end, false)
                 : NextCandidateOf<0>(filter, p, end, false);
}

const char* NextCandidateOrLineEnd(const PrefixFilter& filter, const char* p, const char* end,
                                   bool cr_before) {
  return NextCandidateOf<kLoneCr | kBareLf>(filter, p, end, cr_before);
}

}  // namespace textlines
