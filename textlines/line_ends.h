// The two passes over a text's line ends that every rewrite makes: finding
// the first LF that has no CR before it, and copying text with a CR put
// before each such LF. They run over every byte of every file, so they go
// a vector at a time.

#ifndef TEXSNIP_TEXTLINES_LINE_ENDS_H_
#define TEXSNIP_TEXTLINES_LINE_ENDS_H_

#include <cstddef>

#include "textlines/prefix_filter.h"

namespace textlines {

/// The first LF in [begin, end) with no CR right before it, `end` when
/// there is none. The byte before `begin` does not count: the text is taken
/// to start a line there.
const char* FindBareLF(const char* begin, const char* end);

/// Copies from `in` to `out`, with a CR put before every LF that has none
/// right before it; `cr_before` tells whether the byte before `in` is a CR
/// of the same line, and is kept up to date. Stops when the input is used
/// up or fewer than two bytes of room are left before `out_end`; `in` and
/// `out` then point past what was read and written.
struct LineEndCopy {
  const char* in;
  char* out;
  bool cr_before;
};
void ExpandLineEnds(LineEndCopy& copy, const char* in_end, char* out_end);

/// Where ExpandLineEndsUntil stops: with `lone_cr`, at a CR that is not
/// right before an LF (one that ends the input counts as lone), and, with a
/// `filter`, where one of its strings may begin and `accept(context,
/// position)` says one does, or everywhere the filter lets through when
/// `accept` is null. The filter's strings hold no CR or LF.
struct CopyStops {
  const PrefixFilter* filter;
  bool lone_cr;
  bool (*accept)(const void* context, const char* at);
  const void* context;
};

/// As ExpandLineEnds, but stops before the first place that `stops` names:
/// true when it stopped there, `copy.in` then pointing at that byte and at
/// least two bytes of room left. Looking for the bytes in the same pass as
/// the copy reads the text once instead of twice.
bool ExpandLineEndsUntil(LineEndCopy& copy, const char* in_end, char* out_end,
                         const CopyStops& stops);

/// Where the line that holds the byte before `end` starts: just past the
/// last LF in [begin, end), `begin` when there is none. A vector at a time
/// from the end, since the line may be as long as a whole buffer.
const char* StartOfLastLine(const char* begin, const char* end);

/// Drops every CR of the line [first_cr, end), `first_cr` being its first
/// CR, where the line lies, and returns the line's new end: the line model
/// keeps no CR in a line, and a copy of a 256 MiB line with lone CRs would
/// take its rewrite from 259 MiB to 499 MiB at the peak.
char* DropCRs(char* first_cr, char* end);

/// Lowers the widest vectors these passes may use to `bits` (128, 256 or
/// 512), so that the narrower steps can be tested on a processor that has
/// the wider ones. Not to be called while another thread copies.
void LimitVectorWidth(int bits);

/// Lets the 512-bit copy spread its bytes with the byte expansion where the
/// processor has it (the default), or makes it insert each CR in turn as it
/// does where the processor lacks it, so that both can be tested on one
/// processor. Not to be called while another thread copies.
void AllowByteExpansion(bool allow);

}  // namespace textlines

#endif  // TEXSNIP_TEXTLINES_LINE_ENDS_H_
