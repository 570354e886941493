#include "textlines/line_ends.h"

#include <cstdint>
#include <cstring>

#include "textlines/vectors.h"

namespace textlines {

namespace {

int vector_width_limit = 512;
bool byte_expansion_allowed = true;

const char* FindBareLFBytes(const char* p, const char* end, bool cr_before) {
  for (; p < end; ++p) {
    if (*p == '\n' && !cr_before) return p;
    cr_before = *p == '\r';
  }
  return end;
}

bool Accepts(const CopyStops& stops, const char* p) {
  return stops.accept == nullptr || stops.accept(stops.context, p);
}

bool IsStop(const CopyStops& stops, const char* p, const char* end) {
  if (stops.lone_cr && *p == '\r' && (end - p < 2 || p[1] != '\n')) return true;
  return stops.filter != nullptr && stops.filter->MayBeginAt(p, end) && Accepts(stops, p);
}

// The first of the stops found in a vector at `in` (a bit each) that
// counts, -1 when none does: a lone CR always, a candidate of the filter
// when the test accepts it. Testing them here rather than returning to the
// caller for each keeps what the filter lets through from paying a new
// start of the copy each time.
template <typename Mask>
int FirstStop(const CopyStops& stops, const char* in, Mask hits) {
  for (; hits != 0; hits &= hits - 1) {
    const int i = __builtin_ctzll(hits);
    if (in[i] == '\r' || Accepts(stops, in + i)) return i;
  }
  return -1;
}

// A byte at a time, for the tail the vector steps leave and where there
// are no vectors.
bool ExpandBytes(LineEndCopy& copy, const char* in_end, char* out_end, const CopyStops& stops) {
  const char* in = copy.in;
  char* out = copy.out;
  bool cr_before = copy.cr_before;
  bool stopped = false;
  while (in < in_end && out_end - out >= 2) {
    if (IsStop(stops, in, in_end)) {
      stopped = true;
      break;
    }
    const char c = *in++;
    if (c == '\n' && !cr_before) *out++ = '\r';
    *out++ = c;
    cr_before = c == '\r';
  }
  copy.in = in;
  copy.out = out;
  copy.cr_before = cr_before;
  return stopped;
}

#if defined(__SSE2__)

// Each vector step hands what is left, and whether a CR ends what it saw,
// to the narrower one, down to single bytes.
const char* FindBareLFSse2(const char* p, const char* end, bool cr_before_p) {
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  unsigned cr_before = cr_before_p ? 1 : 0;
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned lfs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)));
    const unsigned crs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, cr)));
    const unsigned bare = lfs & ~((crs << 1) | cr_before);
    if (bare != 0) return p + __builtin_ctz(bare);
    cr_before = crs >> 15;
    p += 16;
  }
  return FindBareLFBytes(p, end, cr_before != 0);
}

// The filter's candidates among the 16 positions at `in`, for the 16-byte
// steps. It is a call of its own, since it alone needs the byte shuffle,
// which the plain copy must run without; the wider steps test their vectors
// inline. Reads up to PrefixFilter::kMaxOffset bytes past the 16.
template <int kProbes, int kExact>
#if defined(TEXSNIP_HAVE_AVX2)
__attribute__((target("ssse3"), noinline))
#endif
unsigned
Candidates16(const PrefixFilter& filter, const char* in) {
#if defined(TEXSNIP_HAVE_AVX2)
  vectors::Filter128 v;
  vectors::Load<kProbes, kExact>(filter, &v);
  return vectors::Candidates<kProbes, kExact>(v, in);
#else
  unsigned hits = 0;
  for (int i = 0; i < 16; ++i) {
    if (filter.MayBeginAt(in + i, in + 16 + PrefixFilter::kMaxOffset)) hits |= 1u << i;
  }
  return hits;
#endif
}

// One 16-byte step: the bytes are stored as they are, and for each LF that
// lacks its CR, a CR goes in its place and the rest of the step is stored
// again one byte further on. Reads up to 31 bytes and writes up to 47.
//
// With stops (a filter of kProbes probes, and lone CRs with kLoneCr), the
// same steps look for them, and the copy ends before the first that counts:
// a lone CR is one that the next byte does not follow with an LF. The
// bytes of the step before it are its output, each bare LF among them
// given its CR as in a full step, whose room covers it. Without stops the
// looking is compiled out, and this is the plain copy.
template <int kProbes, int kExact, bool kLoneCr>
bool ExpandSse2(LineEndCopy& copy, const char* in_end, char* out_end, const CopyStops& stops) {
  constexpr bool kStops = kProbes > 0 || kLoneCr;
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  const char* in = copy.in;
  char* out = copy.out;
  unsigned cr_before = copy.cr_before ? 1 : 0;
  while (in_end - in >= 32 && out_end - out >= 48) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
    const unsigned lfs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)));
    const unsigned crs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, cr)));
    unsigned bare = lfs & ~((crs << 1) | cr_before);
    if constexpr (kStops) {
      // No string holds a CR, and a CR that stops the copy is a lone one.
      unsigned hits = kProbes > 0 ? Candidates16<kProbes, kExact>(*stops.filter, in) & ~crs : 0;
      if (kLoneCr) hits |= crs & ~(lfs >> 1 | (in[16] == '\n' ? 0x8000u : 0u));
      const int stop = hits != 0 ? FirstStop(stops, in, hits) : -1;
      if (stop >= 0) {
        const unsigned at = static_cast<unsigned>(stop);
        for (bare &= (1u << at) - 1; bare != 0; bare &= bare - 1) {
          const unsigned i = static_cast<unsigned>(__builtin_ctz(bare));
          out[i] = '\r';
          ++out;
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)));
        }
        if (at > 0) cr_before = (crs >> (at - 1)) & 1;
        copy.in = in + at;
        copy.out = out + at;
        copy.cr_before = cr_before != 0;
        return true;
      }
    }
    cr_before = crs >> 15;
    while (bare != 0) {
      const unsigned i = static_cast<unsigned>(__builtin_ctz(bare));
      bare &= bare - 1;
      out[i] = '\r';
      ++out;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)));
    }
    in += 16;
    out += 16;
  }
  copy.in = in;
  copy.out = out;
  copy.cr_before = cr_before != 0;
  return ExpandBytes(copy, in_end, out_end, stops);
}

#if defined(TEXSNIP_HAVE_AVX2)

__attribute__((target("avx2"))) const char* FindBareLFAvx2(const char* p, const char* end,
                                                           bool cr_before_p) {
  const __m256i lf = _mm256_set1_epi8('\n');
  const __m256i cr = _mm256_set1_epi8('\r');
  std::uint64_t cr_before = cr_before_p ? 1 : 0;
  // 64 bytes a step, as one mask, so that a CR at the end of the first
  // half needs no carrying into the second.
  while (end - p >= 64) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const std::uint64_t lfs =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, lf))) |
        static_cast<std::uint64_t>(
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, lf))))
            << 32;
    const std::uint64_t crs =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, cr))) |
        static_cast<std::uint64_t>(
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, cr))))
            << 32;
    const std::uint64_t bare = lfs & ~((crs << 1) | cr_before);
    if (bare != 0) return p + __builtin_ctzll(bare);
    cr_before = crs >> 63;
    p += 64;
  }
  return FindBareLFSse2(p, end, cr_before != 0);
}

// As ExpandSse2, 32 bytes a step: reads up to 63 bytes, writes up to 96.
// Most steps hold at most one LF, so one insertion is made in every step
// without a branch (past the step's end when there is nothing to insert,
// where the next step overwrites it); only a step with more LFs loops. A
// branch on whether a step holds an LF is mispredicted about every other
// line, and took as long as the copy itself.
template <int kProbes, int kExact, bool kLoneCr>
__attribute__((target("avx2,bmi"))) bool ExpandAvx2(LineEndCopy& copy, const char* in_end,
                                                    char* out_end, const CopyStops& stops) {
  constexpr bool kStops = kProbes > 0 || kLoneCr;
  const __m256i lf = _mm256_set1_epi8('\n');
  const __m256i cr = _mm256_set1_epi8('\r');
  vectors::Filter256 filter;
  if (kProbes > 0) vectors::Load<kProbes, kExact>(*stops.filter, &filter);
  const char* in = copy.in;
  char* out = copy.out;
  unsigned cr_before = copy.cr_before ? 1 : 0;
  while (in_end - in >= 64 && out_end - out >= 97) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
    const unsigned lfs = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, lf)));
    const unsigned crs = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, cr)));
    unsigned bare = lfs & ~((crs << 1) | cr_before);
    if constexpr (kStops) {
      unsigned hits = kProbes > 0 ? vectors::Candidates<kProbes, kExact>(filter, in) & ~crs : 0;
      if (kLoneCr) hits |= crs & ~(lfs >> 1 | (in[32] == '\n' ? 0x80000000u : 0u));
      const int stop = hits != 0 ? FirstStop(stops, in, hits) : -1;
      if (stop >= 0) {
        const unsigned at = static_cast<unsigned>(stop);
        for (bare &= (1u << at) - 1; bare != 0; bare &= bare - 1) {
          const unsigned i = static_cast<unsigned>(__builtin_ctz(bare));
          out[i] = '\r';
          ++out;
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i)));
        }
        if (at > 0) cr_before = (crs >> (at - 1)) & 1;
        copy.in = in + at;
        copy.out = out + at;
        copy.cr_before = cr_before != 0;
        return true;
      }
    }
    cr_before = crs >> 31;
    unsigned i = _tzcnt_u32(bare);  // 32 when there is none
    out[i] = '\r';
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 1),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i)));
    out += bare != 0;
    bare &= bare - 1;
    while (bare != 0) {
      i = static_cast<unsigned>(__builtin_ctz(bare));
      bare &= bare - 1;
      out[i] = '\r';
      ++out;
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i)));
    }
    in += 32;
    out += 32;
  }
  copy.in = in;
  copy.out = out;
  copy.cr_before = cr_before != 0;
  return ExpandSse2<kProbes, kExact, kLoneCr>(copy, in_end, out_end, stops);
}

// As ExpandAvx2, 64 bytes a step, where the processor has AVX-512: reads
// up to 127 bytes, writes up to 191. On lines of 20 to 120 bytes this took
// the copy from 10 to 15 GB/s.
//
// With kSpread, where the processor has the byte expansion, each half of a
// step is spread into a register with its CRs in place, and stored once:
// two stores a step whatever its LFs, where the insertions below store
// four. On a LaTeX source in the cache this took a step of the plain copy
// from 3.1 to 2.3 ns; beside a filter of three probes it is a tenth slower
// there, but over a corpus larger than the cache it is a twentieth to a
// tenth faster with every filter. Both builds are compiled for the expansion;
// the one without kSpread uses none of its instructions, and runs where
// it is missing.
template <int kProbes, int kExact, bool kLoneCr, bool kSpread>
__attribute__((target("avx512f,avx512bw,avx512vbmi2,bmi,bmi2,popcnt"))) bool ExpandAvx512Steps(
    LineEndCopy& copy, const char* in_end, char* out_end, const CopyStops& stops) {
  constexpr bool kStops = kProbes > 0 || kLoneCr;
  const __m512i lf = _mm512_set1_epi8('\n');
  const __m512i cr = _mm512_set1_epi8('\r');
  vectors::Filter512 filter;
  if (kProbes > 0) vectors::Load<kProbes, kExact>(*stops.filter, &filter);
  const char* in = copy.in;
  char* out = copy.out;
  std::uint64_t cr_before = copy.cr_before ? 1 : 0;
  while (in_end - in >= 128 && out_end - out >= 192) {
    // A step does so much work that few of its loads are in flight at once,
    // and text that is not in the cache arrives late: over a corpus larger
    // than the cache the copy ran at 0.6 of memcpy's speed, where a plain
    // loop of loads and stores runs at 0.85. Asking for the text and the
    // output a page ahead took the first runs over such a corpus up by a
    // sixth to a quarter, and cost nothing that could be measured where
    // they are in the cache.
    vectors::PrefetchAhead(in, 4096);
    vectors::PrefetchAhead(out, 4096);
    const __m512i v = _mm512_loadu_si512(in);
    if (!kSpread) _mm512_storeu_si512(out, v);
    const std::uint64_t lfs = _mm512_cmpeq_epi8_mask(v, lf);
    const std::uint64_t crs = _mm512_cmpeq_epi8_mask(v, cr);
    std::uint64_t bare = lfs;
    std::uint64_t hits = kProbes > 0 ? vectors::Candidates<kProbes, kExact>(filter, in) : 0;
    // A text that needs its CRs written holds none of its own, or holds them
    // all before LFs: either way the branch is foreseen, and the steps of a
    // text without CRs save the work of placing them.
    if (crs != 0 || cr_before != 0) {
      bare &= ~((crs << 1) | cr_before);
      hits &= ~crs;
      if (kLoneCr) hits |= crs & ~(lfs >> 1 | static_cast<std::uint64_t>(in[64] == '\n') << 63);
    }
    if constexpr (kStops) {
      const int stop = hits != 0 ? FirstStop(stops, in, hits) : -1;
      if (stop >= 0) {
        const unsigned at = static_cast<unsigned>(stop);
        // The spread steps store nothing before they know the step runs
        // whole; the bytes before the stop take the insertions' way.
        if (kSpread) _mm512_storeu_si512(out, v);
        for (bare &= (std::uint64_t{1} << at) - 1; bare != 0; bare &= bare - 1) {
          const unsigned i = static_cast<unsigned>(__builtin_ctzll(bare));
          out[i] = '\r';
          ++out;
          _mm512_storeu_si512(out + i, _mm512_loadu_si512(in + i));
        }
        if (at > 0) cr_before = (crs >> (at - 1)) & 1;
        copy.in = in + at;
        copy.out = out + at;
        copy.cr_before = cr_before != 0;
        return true;
      }
    }
    cr_before = crs >> 63;
    if constexpr (kSpread) {
      // Each of the 32 bytes of a half gets two places, a CR's and its own,
      // and the CR's place is kept only before a bare LF; what is left of
      // the odd places is where the half's bytes go in its output.
      constexpr std::uint64_t kOwn = 0xAAAAAAAAAAAAAAAAull;
      constexpr std::uint64_t kCr = 0x5555555555555555ull;
      const std::uint64_t low = static_cast<std::uint32_t>(bare);
      const std::uint64_t high = bare >> 32;
      const std::uint64_t low_bytes = _pext_u64(kOwn, kOwn | _pdep_u64(low, kCr));
      const std::uint64_t high_bytes = _pext_u64(kOwn, kOwn | _pdep_u64(high, kCr));
      const std::uint64_t low_size = 32 + static_cast<std::uint64_t>(_mm_popcnt_u64(low));
      _mm512_storeu_si512(out, _mm512_mask_expand_epi8(cr, low_bytes, v));
      _mm512_storeu_si512(out + low_size,
                          _mm512_mask_expand_epi8(cr, high_bytes, _mm512_loadu_si512(in + 32)));
      in += 64;
      out += low_size + 32 + static_cast<std::uint64_t>(_mm_popcnt_u64(high));
      continue;
    }
    // LaTeX sources, with their short lines and blank ones, hold three LFs
    // or fewer in 95 % of their steps, though one or two in most: three
    // insertions without a branch took the copy of such text from 5.3 to
    // 7.6 GiB/s, and cost text of long lines nothing.
#pragma GCC unroll 3
    for (int k = 0; k < 3; ++k) {
      const std::uint64_t i = _tzcnt_u64(bare);  // 64 when there is none
      out[i] = '\r';
      _mm512_storeu_si512(out + i + 1, _mm512_loadu_si512(in + i));
      out += bare != 0;
      bare &= bare - 1;
    }
    while (bare != 0) {
      const std::uint64_t i = static_cast<std::uint64_t>(__builtin_ctzll(bare));
      bare &= bare - 1;
      out[i] = '\r';
      ++out;
      _mm512_storeu_si512(out + i, _mm512_loadu_si512(in + i));
    }
    in += 64;
    out += 64;
  }
  copy.in = in;
  copy.out = out;
  copy.cr_before = cr_before != 0;
  return ExpandAvx2<kProbes, kExact, kLoneCr>(copy, in_end, out_end, stops);
}

template <int kProbes, int kExact, bool kLoneCr>
bool ExpandAvx512(LineEndCopy& copy, const char* in_end, char* out_end, const CopyStops& stops) {
  if (vectors::HasByteExpansion())
    return ExpandAvx512Steps<kProbes, kExact, kLoneCr, true>(copy, in_end, out_end, stops);
  return ExpandAvx512Steps<kProbes, kExact, kLoneCr, false>(copy, in_end, out_end, stops);
}

__attribute__((target("avx512f,avx512bw"))) const char* FindBareLFAvx512(const char* p,
                                                                         const char* end) {
  const __m512i lf = _mm512_set1_epi8('\n');
  const __m512i cr = _mm512_set1_epi8('\r');
  std::uint64_t cr_before = 0;
  while (end - p >= 64) {
    const __m512i v = _mm512_loadu_si512(p);
    const std::uint64_t lfs = _mm512_cmpeq_epi8_mask(v, lf);
    const std::uint64_t crs = _mm512_cmpeq_epi8_mask(v, cr);
    const std::uint64_t bare = lfs & ~((crs << 1) | cr_before);
    if (bare != 0) return p + __builtin_ctzll(bare);
    cr_before = crs >> 63;
    p += 64;
  }
  return FindBareLFAvx2(p, end, cr_before != 0);
}

#endif  // TEXSNIP_HAVE_AVX2
#endif  // __SSE2__

template <int kProbes, int kExact, bool kLoneCr>
bool Expand(LineEndCopy& copy, const char* in_end, char* out_end, const CopyStops& stops) {
#if defined(TEXSNIP_HAVE_AVX2)
  if (vectors::HasAvx512())
    return ExpandAvx512<kProbes, kExact, kLoneCr>(copy, in_end, out_end, stops);
  if (vectors::HasAvx2()) return ExpandAvx2<kProbes, kExact, kLoneCr>(copy, in_end, out_end, stops);
  // Without the byte shuffle, the filter is looked up a byte at a time.
  if (kProbes == 0 || vectors::HasSsse3()) {
    return ExpandSse2<kProbes, kExact, kLoneCr>(copy, in_end, out_end, stops);
  }
  return ExpandBytes(copy, in_end, out_end, stops);
#elif defined(__SSE2__)
  if (kProbes == 0) return ExpandSse2<kProbes, kExact, kLoneCr>(copy, in_end, out_end, stops);
  return ExpandBytes(copy, in_end, out_end, stops);
#else
  return ExpandBytes(copy, in_end, out_end, stops);
#endif
}

template <bool kLoneCr>
bool ExpandWithStops(LineEndCopy& copy, const char* in_end, char* out_end, const CopyStops& stops) {
  return vectors::WithShape(stops.filter, [&](auto probes, auto exact) {
    return Expand<decltype(probes)::value, decltype(exact)::value, kLoneCr>(copy, in_end, out_end,
                                                                            stops);
  });
}

}  // namespace

void LimitVectorWidth(int bits) { vector_width_limit = bits; }

int vectors::WidthLimit() { return vector_width_limit; }

void AllowByteExpansion(bool allow) { byte_expansion_allowed = allow; }

bool vectors::ByteExpansionAllowed() { return byte_expansion_allowed; }

char* DropCRs(char* first_cr, char* end) {
  char* out = first_cr;
  for (char* in = first_cr + 1;;) {
    char* cr = static_cast<char*>(std::memchr(in, '\r', static_cast<std::size_t>(end - in)));
    char* const run_end = cr != nullptr ? cr : end;
    std::memmove(out, in, static_cast<std::size_t>(run_end - in));
    out += run_end - in;
    if (cr == nullptr) return out;
    in = cr + 1;
  }
}

const char* StartOfLastLine(const char* begin, const char* end) {
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  while (end - begin >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16));
    const unsigned lfs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)));
    if (lfs != 0) return end - 16 + (32 - __builtin_clz(lfs));
    end -= 16;
  }
#endif
  while (end > begin && end[-1] != '\n') --end;
  return end;
}

bool ExpandLineEndsUntil(LineEndCopy& copy, const char* in_end, char* out_end,
                         const CopyStops& stops) {
  return stops.lone_cr ? ExpandWithStops<true>(copy, in_end, out_end, stops)
                       : ExpandWithStops<false>(copy, in_end, out_end, stops);
}

const char* FindBareLF(const char* begin, const char* end) {
#if defined(TEXSNIP_HAVE_AVX2)
  if (vectors::HasAvx512()) return FindBareLFAvx512(begin, end);
  if (vectors::HasAvx2()) return FindBareLFAvx2(begin, end, false);
#endif
#if defined(__SSE2__)
  return FindBareLFSse2(begin, end, false);
#else
  return FindBareLFBytes(begin, end, false);
#endif
}

void ExpandLineEnds(LineEndCopy& copy, const char* in_end, char* out_end) {
  static constexpr CopyStops kNone = {nullptr, false, nullptr, nullptr};
  Expand<0, 0, false>(copy, in_end, out_end, kNone);
}

}  // namespace textlines
