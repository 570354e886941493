// Finds markers in text in one pass, however many pairs the marker list
// holds, instead of trying every marker on every line.

#ifndef TEXSNIP_MARKERS_MARKER_SEARCH_H_
#define TEXSNIP_MARKERS_MARKER_SEARCH_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "markers/markers.h"
#include "textlines/prefix_filter.h"

namespace markers {

/// True when `marker` is non-empty and found anywhere in `line`.
bool Occurs(std::string_view marker, std::string_view line);

/// What ends a search for markers besides a marker that matters.
enum class Stops {
  /// Nothing else.
  kMarkers,
  /// A CR that is not right before an LF: the line model drops it before
  /// markers are matched, so it may split one that the raw bytes do not
  /// show.
  kLoneCr,
  /// That, or an LF that has no CR right before it: up to there, text in CR
  /// LF lines is its own rewrite.
  kLoneCrOrBareLf,
};

/// Built once per marker list. Candidates are found by a vector filter over
/// a few of the markers' leading bytes and checked through a tree of hashed
/// 16-byte steps, so the cost grows with the text, not with the pairs, even
/// when thousands of markers share a long prefix.
class MarkerSearch {
 public:
  /// Takes `markers` over: the search points into the markers' bytes, so
  /// it holds the one list it searches, and the list goes with it.
  explicit MarkerSearch(MarkerList markers);
  MarkerSearch(const MarkerSearch&) = delete;
  MarkerSearch& operator=(const MarkerSearch&) = delete;

  const MarkerList& Markers() const { return markers_; }

  /// The earliest position in [begin, end) where a start marker occurs or,
  /// when `open_pair` is a start marker's index, where that pair's end
  /// marker occurs, or else what `stops` names (the byte before `begin`
  /// taken to be no CR); `end` when there is none. Markers never hold an LF
  /// or a CR, so a position found is always inside one line, and no marker
  /// starts at a CR or an LF found. Finding them in one pass saves the
  /// caller a second pass over the text, and one stop per line in text with
  /// CR LF ends.
  const char* FindFirst(const char* begin, const char* end, long open_pair,
                        Stops stops = Stops::kMarkers) const;

  /// The earliest position in [begin, end) where an end marker occurs other
  /// than the one that closes the pair of the start marker `open_pair` (an
  /// end marker with the same bytes is the same one); `end` when there is
  /// none. For the warnings of a run that looks before it cuts, which may
  /// pay a look at every candidate.
  /// `*found` is then the index of the end marker found there.
  const char* FindOtherEnd(const char* begin, const char* end, long open_pair, long* found) const;

  /// Where the next line that matters starts in [begin, end), which holds
  /// whole lines: the first that holds what FindFirst finds for
  /// `open_pair` and `stops` (the CR of a CR LF being only a terminator);
  /// `end` when none does. Nothing before it can open, move or close a
  /// block. A lone CR always counts, whatever `stops` says. With
  /// Stops::kLoneCrOrBareLf, a line that ends in an LF without its CR
  /// counts too: the lines before it then come out of a rewrite as they
  /// went in.
  const char* NextLineThatMatters(const char* begin, const char* end, long open_pair,
                                  Stops stops = Stops::kLoneCr) const;

  /// Lets through every place where a start marker may begin.
  const textlines::PrefixFilter& StartFilter() const { return starts_; }

  /// True when a start marker begins at `p` and ends before `end`.
  bool StartAt(const char* p, const char* end) const;

  /// The largest index of a start marker that occurs in `line`, -1 when
  /// none does: the one that decides the open pair.
  long LastStartIn(std::string_view line) const;

  /// The largest index of a start marker that `lead`, a line without its
  /// leading blanks, leads with (LeadsWith), -1 when none does.
  long LastStartLeading(std::string_view lead) const;

  /// The index of an end marker that `lead`, a line without its leading
  /// blanks, leads with (LeadsWith), other than the one that closes the
  /// pair of the start marker `open_pair` (an end marker with the same
  /// bytes is the same one); -1 when there is none.
  long OtherEndLeading(std::string_view lead, long open_pair) const;

  /// The largest index of a start marker that equals `text`, -1 when none
  /// does.
  long LastStartEqualTo(std::string_view text) const;
  /// The index of an end marker that equals `text`, other than the one that
  /// closes the pair of the start marker `open_pair` (an end marker with the
  /// same bytes is the same one); -1 when there is none.
  long OtherEndEqualTo(std::string_view text, long open_pair) const;

 private:
  // One step of the tree: the bytes [0, key_end) of some marker, found by
  // hashing its parent and the bytes after the parent's. A step holds
  // children up to kStride bytes longer; only the child of exactly that
  // length has children of its own, the shorter ones are whole markers.
  // Where a single marker lies below a step, its child stands for that
  // whole marker (`length` past `key_end`), so a long marker costs one
  // compare, as it would without the tree.
  struct Node {
    const char* text = nullptr;  // a marker that begins with this step's bytes
    std::size_t key_end = 0;     // bytes hashed from the root down to here
    std::size_t length = 0;      // the marker's length when `marker`
    long last_start = -1;        // largest start index holding this marker, or -1
    int parent = -1;
    std::uint16_t steps = 0;  // bit n-1: some child is n bytes longer
    bool marker = false;      // the bytes [0, length) are a marker
    long some_end = -1;       // an end marker's index holding this marker, or -1
  };

  // The first bytes (up to eight) of every marker of a kind, as the keys
  // of an open hash table. Most places the filter lets through begin like
  // a marker only in the bytes it probed, such as each \begin in a source
  // when the markers are environments, and one lookup turns them away
  // before the tree is walked, which can take sixteen lookups a step.
  class Prefixes {
   public:
    void Build(const std::vector<std::string_view>& markers);
    bool MayBeginAt(const char* p, const char* end) const;

   private:
    std::size_t Slot(std::uint64_t key) const {
      return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    std::vector<std::uint64_t> keys_;
    std::vector<unsigned char> full_;
    std::size_t length_ = 0;  // bytes of each key
    int shift_ = 64;
  };

  // The node of the end marker of the pair of the start marker
  // `open_pair`, -1 when there is none.
  int EndPatternOf(long open_pair) const;
  // FindFirst for one kind of stops, chosen once per call, so that the
  // loop over the candidates asks nothing about them.
  template <Stops kStops>
  const char* FindFirstOf(const char* begin, const char* end, long open_pair) const;
  std::size_t Slot(int parent, const char* bytes, std::size_t size) const;
  // The child of `parent` (whose bytes end at `depth`) that holds the
  // `step` bytes at p + depth, or -1.
  int Child(int parent, const char* p, std::size_t depth, std::size_t step) const;
  int AddChild(int parent, const char* text, std::size_t depth, std::size_t step);
  void Rehash(std::size_t slot_count);
  // Calls `found(node)` for each marker that begins at p and fits before
  // `end`, until it returns true; returns whether one did.
  template <typename Found>
  bool AnyAt(const char* p, const char* end, Found found) const;

  const MarkerList markers_;
  std::vector<Node> nodes_;      // the root first
  std::vector<int> pattern_of_;  // by marker index: its node; -1 for an empty one
  std::vector<int> slots_;       // open hash table of nodes (other than the root), -1 empty
  std::size_t key_length_ = 0;   // the root's step: the shortest marker, at most 16
  int slot_shift_ = 64;
  bool any_start_ = false;
  textlines::PrefixFilter starts_;  // the start markers
  textlines::PrefixFilter all_;     // every marker
  Prefixes start_prefixes_;
  Prefixes all_prefixes_;
  std::unordered_map<std::string_view, long> last_start_of_;  // by a start marker's bytes
  std::unordered_map<std::string_view, long> end_of_;         // by an end marker's bytes
};

}  // namespace markers

#endif  // TEXSNIP_MARKERS_MARKER_SEARCH_H_
