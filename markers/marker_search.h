// Finds markers in text in one pass, however many pairs the marker list
// holds, instead of trying every marker on every line.

#ifndef TEXSNIP_MARKERS_MARKER_SEARCH_H_
#define TEXSNIP_MARKERS_MARKER_SEARCH_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "markers/markers.h"

namespace markers {

/// True when `marker` is non-empty and found anywhere in `line`.
bool Occurs(std::string_view marker, std::string_view line);

/// Built once per marker list. Candidates are found by their first byte
/// (with memchr or a vector compare when the markers start with at most
/// four distinct bytes, as LaTeX markers do) and checked through a hash of
/// their first bytes, so the cost grows with the text, not with the pairs.
class MarkerSearch {
 public:
  /// `markers` must outlive the search and stay unchanged.
  explicit MarkerSearch(const MarkerList& markers);

  const MarkerList& Markers() const { return markers_; }

  /// The earliest position in [begin, end) where a start marker occurs or,
  /// when `open_pair` is a start marker's index, where that pair's end
  /// marker occurs; `end` when there is none. Markers never hold an LF, so
  /// a position found is always inside one line. With `stop_at_cr`, the
  /// position of a CR that is not right before an LF counts as found too;
  /// no marker starts there, since markers hold no CR. Finding both in one
  /// pass saves the caller a second pass over the text, and one stop per
  /// line in text with CR LF ends.
  const char* FindFirst(const char* begin, const char* end, long open_pair,
                        bool stop_at_cr = false) const;

  /// The largest index of a start marker that occurs in `line`, -1 when
  /// none does: the one that decides the open pair.
  long LastStartIn(std::string_view line) const;

  /// True when the pair of the start marker `open_pair` has an end marker
  /// and it occurs in `line`.
  bool EndOccurs(long open_pair, std::string_view line) const;

 private:
  struct Pattern {
    std::string_view text;
    long last_start = -1;  // largest start index holding this text, or -1
    int next = -1;         // next pattern in the same hash slot
  };

  // The bytes a scan stops at: up to four are compared in one vector pass,
  // more are looked up byte by byte.
  struct StopBytes {
    void Add(unsigned char byte);
    unsigned char bytes[4] = {};
    int count = 0;
    bool table[256] = {};
  };

  // The first stop byte in [p, end); with `skip_cr_lf`, a CR right before
  // an LF does not count.
  static const char* NextStop(const StopBytes& stops, const char* p, const char* end,
                              bool skip_cr_lf);
  std::size_t Slot(const char* p) const;
  bool Matches(const Pattern& pattern, const char* p, const char* end) const;

  const MarkerList& markers_;
  std::vector<Pattern> patterns_;  // the distinct non-empty markers
  std::vector<int> pattern_of_;    // by marker index; -1 for an empty one
  std::vector<int> slots_;         // hash slot -> first pattern, or -1
  std::size_t key_length_ = 0;     // bytes hashed: the shortest pattern, at most 16
  int slot_shift_ = 64;
  bool any_start_ = false;
  StopBytes first_bytes_;        // the markers' first bytes
  StopBytes first_bytes_or_cr_;  // the same and CR
};

}  // namespace markers

#endif  // TEXSNIP_MARKERS_MARKER_SEARCH_H_
