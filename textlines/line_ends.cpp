#include "textlines/line_ends.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace textlines {

namespace {

const char* FindBareLFBytes(const char* p, const char* end, bool cr_before) {
  for (; p < end; ++p) {
    if (*p == '\n' && !cr_before) return p;
    cr_before = *p == '\r';
  }
  return end;
}

void ExpandBytes(LineEndCopy& copy, const char* in_end, char* out_end) {
  const char* in = copy.in;
  char* out = copy.out;
  bool cr_before = copy.cr_before;
  while (in < in_end && out_end - out >= 2) {
    const char c = *in++;
    if (c == '\n' && !cr_before) *out++ = '\r';
    *out++ = c;
    cr_before = c == '\r';
  }
  copy.in = in;
  copy.out = out;
  copy.cr_before = cr_before;
}

#if defined(__SSE2__)

// SSE2 is part of every x86-64 processor; the wider AVX2 steps are taken
// only where the processor reports them, so one binary runs everywhere.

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

// One 16-byte step: the bytes are stored as they are, and for each LF that
// lacks its CR, a CR goes in its place and the rest of the step is stored
// again one byte further on. Reads up to 31 bytes and writes up to 47.
void ExpandSse2(LineEndCopy& copy, const char* in_end, char* out_end) {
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
  ExpandBytes(copy, in_end, out_end);
}

#if defined(__GNUC__) && defined(__x86_64__)
#define TEXSNIP_HAVE_AVX2 1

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
__attribute__((target("avx2,bmi"))) void ExpandAvx2(LineEndCopy& copy, const char* in_end,
                                                    char* out_end) {
  const __m256i lf = _mm256_set1_epi8('\n');
  const __m256i cr = _mm256_set1_epi8('\r');
  const char* in = copy.in;
  char* out = copy.out;
  unsigned cr_before = copy.cr_before ? 1 : 0;
  while (in_end - in >= 64 && out_end - out >= 97) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
    const unsigned lfs = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, lf)));
    const unsigned crs = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, cr)));
    unsigned bare = lfs & ~((crs << 1) | cr_before);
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
  ExpandSse2(copy, in_end, out_end);
}

// As ExpandAvx2, 64 bytes a step, where the processor has AVX-512: reads
// up to 127 bytes, writes up to 191. On lines of 20 to 120 bytes this took
// the copy from 10 to 15 GB/s; spreading the bytes with the AVX-512 byte
// expansion instead, without any branch, ran at 5 GB/s.
__attribute__((target("avx512f,avx512bw,bmi"))) void ExpandAvx512(LineEndCopy& copy,
                                                                  const char* in_end,
                                                                  char* out_end) {
  const __m512i lf = _mm512_set1_epi8('\n');
  const __m512i cr = _mm512_set1_epi8('\r');
  const char* in = copy.in;
  char* out = copy.out;
  std::uint64_t cr_before = copy.cr_before ? 1 : 0;
  while (in_end - in >= 128 && out_end - out >= 192) {
    const __m512i v = _mm512_loadu_si512(in);
    _mm512_storeu_si512(out, v);
    const std::uint64_t lfs = _mm512_cmpeq_epi8_mask(v, lf);
    const std::uint64_t crs = _mm512_cmpeq_epi8_mask(v, cr);
    std::uint64_t bare = lfs & ~((crs << 1) | cr_before);
    cr_before = crs >> 63;
    std::uint64_t i = _tzcnt_u64(bare);  // 64 when there is none
    out[i] = '\r';
    _mm512_storeu_si512(out + i + 1, _mm512_loadu_si512(in + i));
    out += bare != 0;
    bare &= bare - 1;
    while (bare != 0) {
      i = static_cast<std::uint64_t>(__builtin_ctzll(bare));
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
  ExpandAvx2(copy, in_end, out_end);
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

bool HasAvx512() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("bmi");
  return has;
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi");
  return has;
}

#endif  // __GNUC__ && __x86_64__
#endif  // __SSE2__

}  // namespace

const char* FindBareLF(const char* begin, const char* end) {
#if defined(TEXSNIP_HAVE_AVX2)
  if (HasAvx512()) return FindBareLFAvx512(begin, end);
  if (HasAvx2()) return FindBareLFAvx2(begin, end, false);
#endif
#if defined(__SSE2__)
  return FindBareLFSse2(begin, end, false);
#else
  return FindBareLFBytes(begin, end, false);
#endif
}

void ExpandLineEnds(LineEndCopy& copy, const char* in_end, char* out_end) {
#if defined(TEXSNIP_HAVE_AVX2)
  if (HasAvx512()) return ExpandAvx512(copy, in_end, out_end);
  if (HasAvx2()) return ExpandAvx2(copy, in_end, out_end);
#endif
#if defined(__SSE2__)
  ExpandSse2(copy, in_end, out_end);
#else
  ExpandBytes(copy, in_end, out_end);
#endif
}

}  // namespace textlines
