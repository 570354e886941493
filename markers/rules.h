// The rules by which markers meet lines, chosen once for a run from its
// options: where on a line a marker counts (Match, and the MatchRule that
// does what it names), and whether a pair's blocks nest (Nesting).

#ifndef TEXSNIP_MARKERS_RULES_H_
#define TEXSNIP_MARKERS_RULES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "markers/marker_search.h"

namespace markers {

/// Where on a line a marker counts.
enum class Match {
  /// Anywhere in the line.
  kAnywhere,
  /// Only on a line that is that marker once the line's blanks and control
  /// bytes (0x00 to 0x20) at both ends are trimmed, as the marker file's
  /// lines are.
  kWholeLine,
  /// Only on a line that begins with it once the line's leading blanks and
  /// control bytes are trimmed, and where the marker ends in a letter, not
  /// on one that goes on with another letter (LeadsWith).
  kLineStart,
};

/// Whether a pair's blocks nest.
enum class Nesting {
  /// A block ends at the first end marker of its pair.
  kFlat,
  /// A block ends at its pair's end marker that balances the pair's start
  /// markers met inside it, counted from the one that opened it; the
  /// markers of other pairs inside it are its content.
  kNested,
};

/// How markers meet lines, beyond the plain rules.
struct Rules {
  Nesting nesting = Nesting::kFlat;
  Match match = Match::kAnywhere;
};

/// What a Match does with a line, for the block rules and the warnings
/// about them. Each is asked only about the lines that the search stops
/// at, so that which rule is in force is settled once, when the rule is
/// chosen, and never asked again line by line.
class MatchRule {
 public:
  /// The rule of `match`; it lasts as long as the process.
  static const MatchRule& For(Match match);

  virtual ~MatchRule() = default;

  /// The largest index of a start marker that `line` holds as the rule
  /// reads it, -1 when it holds none: the one that decides the open pair.
  virtual long LastStart(const MarkerSearch& search, std::string_view line) const = 0;
  /// Of a line that holds a start marker as the rule reads it: where the
  /// first start marker in it begins, so that what stands before can be
  /// told apart from the block.
  virtual std::size_t StartOffset(const MarkerSearch& search, std::string_view line) const = 0;
  /// Of a line read outside a block that holds no start marker as the rule
  /// reads it: the largest index of a start marker whose text it still
  /// holds, which then stays in the file unless someone is told; -1 when
  /// it holds none, and always under a rule that matches anywhere.
  virtual long NearMiss(const MarkerSearch& search, std::string_view line) const = 0;
  /// Of a line inside a flat block of the start marker `open_pair`, whose
  /// end marker is not empty, and which the line opened itself when
  /// `opened`: whether the line holds that end marker as the rule reads
  /// it, which closes the block; `*end_offset` is then where it ends in
  /// the line.
  virtual bool Closes(const MarkerSearch& search, std::string_view line, long open_pair,
                      bool opened, std::size_t* end_offset) const = 0;

  /// Of the line that opens a nested block with the start marker `start`:
  /// the block's depth after it, counted from 1 for that marker; at 0,
  /// `*end_offset` is where the end marker that brought it there ends.
  /// `*unseen` when the rest of the line holds the start marker's text
  /// where the rule did not count it: an inner block that the rule does
  /// not see opening, whose end marker closes the outer block early.
  virtual std::uint64_t DepthAfterOpening(const MarkerSearch& search, std::string_view line,
                                          long start, std::size_t* end_offset,
                                          bool* unseen) const = 0;
  /// The same for a line inside the open nested block of the start marker
  /// `open_pair`, at `depth` before the line; only the block's own pair
  /// counts, every other marker is content.
  virtual std::uint64_t DepthAfter(const MarkerSearch& search, std::string_view line,
                                   long open_pair, std::uint64_t depth, std::size_t* end_offset,
                                   bool* unseen) const = 0;

  /// Of the removed text [begin, end), whole lines of a flat block of the
  /// start marker `open_pair`, at `at` of which FindOtherEnd found the end
  /// marker `found` of another pair: the index of an end marker of another
  /// pair that the line around `at` holds as the rule reads it, -1 when it
  /// holds none.
  virtual long OtherEnd(const MarkerSearch& search, const char* begin, const char* at,
                        const char* end, long open_pair, long found) const = 0;
  /// Of a near miss, `line` holding the text of the start marker `marker`:
  /// how the rule missed it, as a warning words it ("but not at its
  /// start").
  virtual std::string Missed(std::string_view line, const std::string& marker) const = 0;
};

}  // namespace markers

#endif  // TEXSNIP_MARKERS_RULES_H_
