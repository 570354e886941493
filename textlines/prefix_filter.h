// A quick test of where one of many byte strings may begin in a text, a
// vector at a time: the bytes at up to three offsets from each position are
// looked up, by their two halves, in tables of sixteen entries, whose bits
// stand for up to eight groups of the strings. A position passes when some
// group has all its bits set. The test never misses a string; what it lets
// through is for the caller to check.
//
// Markers that start with a backslash, as LaTeX markers do, make a test of
// the first byte alone pass every thirtieth byte of a LaTeX source; the
// offsets are chosen so that the bytes looked at are the strings' rarest in
// such sources, and so that what passes is seldom anything but a string.

#ifndef TEXSNIP_TEXTLINES_PREFIX_FILTER_H_
#define TEXSNIP_TEXTLINES_PREFIX_FILTER_H_

#include <cstddef>
#include <string_view>
#include <vector>

namespace textlines {

class PrefixFilter {
 public:
  static constexpr int kMaxProbes = 3;
  /// No offset lies further from the position than this, so that a vector
  /// step reads at most this many bytes past its own.
  static constexpr std::size_t kMaxOffset = 15;

  /// Lets nothing through.
  PrefixFilter() = default;
  /// For `strings`, none empty; with none, lets nothing through. The
  /// `neighbours` are strings that the text is known to hold and that need
  /// not pass, such as the end markers beside the start markers: the
  /// offsets are chosen to turn them away too.
  explicit PrefixFilter(const std::vector<std::string_view>& strings,
                        const std::vector<std::string_view>& neighbours = {});

  /// How many offsets are looked at, 0 when nothing passes.
  int Probes() const { return probes_; }
  /// True when one of the strings may begin at `p` and end before `end`.
  bool MayBeginAt(const char* p, const char* end) const {
    unsigned bits = 0xFF;
    for (int k = 0; k < probes_; ++k) {
      if (static_cast<std::size_t>(end - p) <= offset_[k]) return false;
      const unsigned char c = static_cast<unsigned char>(p[offset_[k]]);
      bits &= low_[k][c & 15] & high_[k][c >> 4];
    }
    return probes_ > 0 && bits != 0;
  }

  /// The offset of probe `k`, the first being 0 and the last the furthest.
  std::size_t Offset(int k) const { return offset_[k]; }
  /// How many probes are exact: every string has the same byte at their
  /// offsets, so that they pass that byte alone.
  int ExactProbes() const { return exact_probes_; }
  /// The probes in the order the vector steps take them, the exact ones
  /// first: the `k`th one's offset, its tables by the low and the high half
  /// of the byte, repeated in each 16 of 64 bytes, and its one byte if it
  /// is exact, in all 64. They are laid out once, since a scan that built
  /// them from the tables each time it starts, as it does after every
  /// candidate, waited for its own stores.
  std::size_t WideOffset(int k) const { return wide_[k].offset; }
  const unsigned char* WideLow(int k) const { return wide_[k].low; }
  const unsigned char* WideHigh(int k) const { return wide_[k].high; }
  const unsigned char* WideByte(int k) const { return wide_[k].byte; }

 private:
  int probes_ = 0;
  std::size_t offset_[kMaxProbes] = {};
  unsigned char low_[kMaxProbes][16] = {};
  unsigned char high_[kMaxProbes][16] = {};
  int exact_probes_ = 0;
  // Loaded without alignment, so that a filter may lie anywhere: an object
  // aligned past 16 bytes on the stack is not safe with every compiler for
  // Windows.
  struct Wide {
    std::size_t offset;
    unsigned char low[64];
    unsigned char high[64];
    unsigned char byte[64];
  };
  Wide wide_[kMaxProbes] = {};
};

/// The first position in [p, end) where a string of `filter` may begin or,
/// with `lone_cr`, where a CR stands that is not right before an LF (one
/// that ends the text counts as lone); `end` when there is none.
const char* NextCandidate(const PrefixFilter& filter, const char* p, const char* end, bool lone_cr);

/// As NextCandidate with lone CRs, and stops too at an LF that has no CR
/// right before it, `cr_before` telling whether the byte before `p` is a
/// CR: the first place where a text in CR LF lines stops being its own
/// rewrite, or a string may begin.
const char* NextCandidateOrLineEnd(const PrefixFilter& filter, const char* p, const char* end,
                                   bool cr_before);

}  // namespace textlines

#endif  // TEXSNIP_TEXTLINES_PREFIX_FILTER_H_
