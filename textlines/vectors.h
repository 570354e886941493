// What the passes over text share of their vector steps: which widths the
// processor runs, and the prefix filter's test a vector at a time. Only the
// passes of textlines include it.

#ifndef TEXSNIP_TEXTLINES_VECTORS_H_
#define TEXSNIP_TEXTLINES_VECTORS_H_

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "textlines/prefix_filter.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace textlines {
namespace vectors {

/// The widest vectors the passes may use, as LimitVectorWidth left it.
int WidthLimit();

/// Whether the AVX-512 copy may spread its bytes with the byte expansion,
/// as AllowByteExpansion left it.
bool ByteExpansionAllowed();

/// Calls `step` with the filter's number of probes and of exact ones, each
/// a std::integral_constant, so that a vector step is built for its kind of
/// filter; no filter is one of no probes.
template <typename Step>
decltype(auto) WithShape(const PrefixFilter* filter, Step&& step) {
  using Zero = std::integral_constant<int, 0>;
  using One = std::integral_constant<int, 1>;
  using Two = std::integral_constant<int, 2>;
  using Three = std::integral_constant<int, 3>;
  switch (filter != nullptr ? filter->Probes() * 4 + filter->ExactProbes() : 0) {
    case 0:
      return step(Zero(), Zero());
    case 4:
      return step(One(), Zero());
    case 5:
      return step(One(), One());
    case 8:
      return step(Two(), Zero());
    case 9:
      return step(Two(), One());
    case 10:
      return step(Two(), Two());
    case 12:
      return step(Three(), Zero());
    case 13:
      return step(Three(), One());
    case 14:
      return step(Three(), Two());
    default:
      return step(Three(), Three());
  }
}

#if defined(__SSE2__) && defined(__GNUC__) && defined(__x86_64__)
#define TEXSNIP_HAVE_AVX2 1

// SSE2 is part of every x86-64 processor; the other steps are taken only
// where the processor reports them, so one binary runs everywhere.

// BMI2 came with AVX2 on every processor that has AVX-512; asking for it
// lets the AVX-512 steps be built with it.
inline bool HasAvx512() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
  return has && WidthLimit() >= 512;
}

// The byte expansion (AVX512_VBMI2), which the copy uses to place the CRs
// of a whole step at once.
inline bool HasByteExpansion() {
  static const bool has = __builtin_cpu_supports("avx512vbmi2");
  return has && HasAvx512() && ByteExpansionAllowed();
}

inline bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi");
  return has && WidthLimit() >= 256;
}

// The byte shuffle that looks the tables up came with SSSE3, which a few
// early x86-64 processors lack.
inline bool HasSsse3() {
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
}

// Asks for the cache line `distance` bytes on from `p`, which may lie past
// the end of its buffer, where a prefetch does no harm. The address is
// made as a number: a pointer that far past an array is undefined even if
// nothing is read through it.
inline void PrefetchAhead(const char* p, std::size_t distance) {
  _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(p) + distance),
               _MM_HINT_T0);
}

// The filter's tables, each repeated in every 16 bytes of a vector, since
// the shuffle looks up within each 16 bytes on its own; the filter keeps
// them so. A probe where every string has the same byte is a compare with
// that byte instead, which costs a third as much. The exact probes come
// first, kExact of them, so that each step is built for its filter's kinds
// of probe, with no branch and no table kept in a register that it does
// not use.
struct Filter512 {
  __m512i low[PrefixFilter::kMaxProbes];
  __m512i high[PrefixFilter::kMaxProbes];
  __m512i byte[PrefixFilter::kMaxProbes];  // the one byte of an exact probe
  std::size_t offset[PrefixFilter::kMaxProbes];
};

template <int kProbes, int kExact>
__attribute__((target("avx512f,avx512bw"), always_inline)) inline void Load(
    const PrefixFilter& filter, Filter512* v) {
  for (int k = 0; k < kProbes; ++k) v->offset[k] = filter.WideOffset(k);
  for (int k = 0; k < kExact; ++k) v->byte[k] = _mm512_loadu_si512(filter.WideByte(k));
  for (int k = kExact; k < kProbes; ++k) {
    v->low[k] = _mm512_loadu_si512(filter.WideLow(k));
    v->high[k] = _mm512_loadu_si512(filter.WideHigh(k));
  }
}

// A bit for each of the 64 positions at `p` where the filter lets a string
// through. Reads up to PrefixFilter::kMaxOffset bytes past the 64.
template <int kProbes, int kExact>
__attribute__((target("avx512f,avx512bw"), always_inline)) inline std::uint64_t Candidates(
    const Filter512& v, const char* p) {
  const __m512i nibble = _mm512_set1_epi8(0x0F);
  __m512i bits = _mm512_set1_epi8(-1);
  std::uint64_t equal = ~std::uint64_t{0};
  // Unrolled, so that the tables stay in registers.
#pragma GCC unroll 3
  for (int k = 0; k < kProbes; ++k) {
    const __m512i x = _mm512_loadu_si512(p + v.offset[k]);
    if (k < kExact) {
      equal &= _mm512_cmpeq_epi8_mask(x, v.byte[k]);
      continue;
    }
    const __m512i low = _mm512_shuffle_epi8(v.low[k], _mm512_and_si512(x, nibble));
    const __m512i high =
        _mm512_shuffle_epi8(v.high[k], _mm512_and_si512(_mm512_srli_epi16(x, 4), nibble));
    bits = _mm512_and_si512(bits, _mm512_and_si512(low, high));
  }
  return kExact == kProbes ? equal : _mm512_test_epi8_mask(bits, bits) & equal;
}

struct Filter256 {
  __m256i low[PrefixFilter::kMaxProbes];
  __m256i high[PrefixFilter::kMaxProbes];
  __m256i byte[PrefixFilter::kMaxProbes];  // the one byte of an exact probe
  std::size_t offset[PrefixFilter::kMaxProbes];
};

template <int kProbes, int kExact>
__attribute__((target("avx2"), always_inline)) inline void Load(const PrefixFilter& filter,
                                                                Filter256* v) {
  for (int k = 0; k < kProbes; ++k) v->offset[k] = filter.WideOffset(k);
  for (int k = 0; k < kExact; ++k)
    v->byte[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(filter.WideByte(k)));
  for (int k = kExact; k < kProbes; ++k) {
    v->low[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(filter.WideLow(k)));
    v->high[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(filter.WideHigh(k)));
  }
}

template <int kProbes, int kExact>
__attribute__((target("avx2"), always_inline)) inline std::uint32_t Candidates(const Filter256& v,
                                                                               const char* p) {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  __m256i bits = _mm256_set1_epi8(-1);
  // Unrolled, so that the tables stay in registers.
#pragma GCC unroll 3
  for (int k = 0; k < kProbes; ++k) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + v.offset[k]));
    if (k < kExact) {
      bits = _mm256_and_si256(bits, _mm256_cmpeq_epi8(x, v.byte[k]));
      continue;
    }
    const __m256i low = _mm256_shuffle_epi8(v.low[k], _mm256_and_si256(x, nibble));
    const __m256i high =
        _mm256_shuffle_epi8(v.high[k], _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble));
    bits = _mm256_and_si256(bits, _mm256_and_si256(low, high));
  }
  const __m256i none = _mm256_cmpeq_epi8(bits, _mm256_setzero_si256());
  return ~static_cast<std::uint32_t>(_mm256_movemask_epi8(none));
}

struct Filter128 {
  __m128i low[PrefixFilter::kMaxProbes];
  __m128i high[PrefixFilter::kMaxProbes];
  __m128i byte[PrefixFilter::kMaxProbes];  // the one byte of an exact probe
  std::size_t offset[PrefixFilter::kMaxProbes];
};

template <int kProbes, int kExact>
__attribute__((target("ssse3"), always_inline)) inline void Load(const PrefixFilter& filter,
                                                                 Filter128* v) {
  for (int k = 0; k < kProbes; ++k) v->offset[k] = filter.WideOffset(k);
  for (int k = 0; k < kExact; ++k)
    v->byte[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(filter.WideByte(k)));
  for (int k = kExact; k < kProbes; ++k) {
    v->low[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(filter.WideLow(k)));
    v->high[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(filter.WideHigh(k)));
  }
}

template <int kProbes, int kExact>
__attribute__((target("ssse3"), always_inline)) inline unsigned Candidates(const Filter128& v,
                                                                           const char* p) {
  const __m128i nibble = _mm_set1_epi8(0x0F);
  __m128i bits = _mm_set1_epi8(-1);
  // Unrolled, so that the tables stay in registers.
#pragma GCC unroll 3
  for (int k = 0; k < kProbes; ++k) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + v.offset[k]));
    if (k < kExact) {
      bits = _mm_and_si128(bits, _mm_cmpeq_epi8(x, v.byte[k]));
      continue;
    }
    const __m128i low = _mm_shuffle_epi8(v.low[k], _mm_and_si128(x, nibble));
    const __m128i high = _mm_shuffle_epi8(v.high[k], _mm_and_si128(_mm_srli_epi16(x, 4), nibble));
    bits = _mm_and_si128(bits, _mm_and_si128(low, high));
  }
  return ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bits, _mm_setzero_si128()))) &
         0xFFFFu;
}

#endif  // __SSE2__ && __GNUC__ && __x86_64__

}  // namespace vectors
}  // namespace textlines

#endif  // TEXSNIP_TEXTLINES_VECTORS_H_
