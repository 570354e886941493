// The three rules of where a marker counts on a line: anywhere, as the
// whole line, or at its start.

#include "markers/rules.h"

#include <cstring>

#include "markers/markers.h"

namespace markers {

namespace {

const char* NextLine(const char* at, const char* end) {
  const void* lf = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
  return lf != nullptr ? static_cast<const char*>(lf) + 1 : end;
}

// A marker counts wherever it occurs.
class Anywhere : public MatchRule {
 public:
  long LastStart(const MarkerSearch& search, std::string_view line) const override {
    return search.LastStartIn(line);
  }

  std::size_t StartOffset(const MarkerSearch& search, std::string_view line) const override {
    return static_cast<std::size_t>(search.FindFirst(line.data(), line.data() + line.size(), -1) -
                                    line.data());
  }

  long NearMiss(const MarkerSearch&, std::string_view) const override { return -1; }

  bool Closes(const MarkerSearch& search, std::string_view line, long open_pair, bool opened,
              std::size_t* end_offset) const override {
    const MarkerList& markers = search.Markers();
    const std::string& end = markers[static_cast<std::size_t>(open_pair) + 1];
    // What is lost after the block is what follows the end marker that
    // comes after the start marker on the line that opened it.
    std::size_t at = std::string_view::npos;
    if (opened) {
      const std::string& opener = markers[static_cast<std::size_t>(open_pair)];
      at = line.find(end, line.find(opener) + opener.size());
    }
    if (at == std::string_view::npos) at = line.find(end);
    const bool closes = at != std::string_view::npos;
    *end_offset = closes ? at + end.size() : 0;
    return closes;
  }

  std::uint64_t DepthAfterOpening(const MarkerSearch& search, std::string_view line, long start,
                                  std::size_t* end_offset, bool*) const override {
    // The depth counts from the marker that opened the block on: an end
    // marker before it on the line belongs to what came before.
    const std::string& marker = search.Markers()[static_cast<std::size_t>(start)];
    const std::size_t after = line.find(marker) + marker.size();
    const std::uint64_t depth = Balance(search, line.substr(after), start, 1, end_offset);
    *end_offset += after;
    return depth;
  }

  std::uint64_t DepthAfter(const MarkerSearch& search, std::string_view line, long open_pair,
                           std::uint64_t depth, std::size_t* end_offset, bool*) const override {
    return Balance(search, line, open_pair, depth, end_offset);
  }

  long OtherEnd(const MarkerSearch&, const char*, const char*, const char*, long,
                long found) const override {
    return found;
  }

  // No line misses a marker that may stand anywhere in it.
  std::string Missed(std::string_view, const std::string&) const override { return std::string(); }

 private:
  // The depth of the pair of the start marker `open_pair` after the markers
  // of `text`, counted from `depth`; it stops where the depth reaches 0,
  // and `*stop` is then where the end marker that brought it there ends in
  // `text`.
  static std::uint64_t Balance(const MarkerSearch& search, std::string_view text, long open_pair,
                               std::uint64_t depth, std::size_t* stop) {
    const MarkerList& markers = search.Markers();
    const std::string& start = markers[static_cast<std::size_t>(open_pair)];
    const std::size_t end_index = static_cast<std::size_t>(open_pair) + 1;
    const std::string empty;
    const std::string& end = end_index < markers.size() ? markers[end_index] : empty;
    // Each marker's next place is looked for only once it is used up, so a
    // long line costs one pass per marker, not one per occurrence.
    constexpr std::size_t kNone = std::string_view::npos;
    std::size_t s = start.empty() ? kNone : text.find(start);
    std::size_t e = end.empty() ? kNone : text.find(end);
    while (depth > 0 && (s != kNone || e != kNone)) {
      std::size_t at;
      // Markers are counted left to right, none inside another's match;
      // where both begin at one byte the longer counts, and the end marker
      // when they are the same.
      if (e != kNone && (s == kNone || e < s || (e == s && end.size() >= start.size()))) {
        --depth;
        at = e + end.size();
        if (depth == 0) *stop = at;
        e = text.find(end, at);
      } else {
        ++depth;
        at = s + start.size();
        s = start.empty() ? kNone : text.find(start, at);
      }
      if (s != kNone && s < at) s = text.find(start, at);
      if (e != kNone && e < at) e = end.empty() ? kNone : text.find(end, at);
    }
    return depth;
  }
};

// A marker counts only in one place of the line, which the rule trims it
// to (its anchor), so that a line can hold a start marker's text and still
// open no block.
class Anchored : public MatchRule {
 public:
  long NearMiss(const MarkerSearch& search, std::string_view line) const override {
    return search.LastStartIn(line);
  }

  std::size_t StartOffset(const MarkerSearch&, std::string_view line) const override {
    return static_cast<std::size_t>(Anchor(line).data() - line.data());
  }

  bool Closes(const MarkerSearch& search, std::string_view line, long open_pair, bool,
              std::size_t* end_offset) const override {
    const std::string_view anchor = Anchor(line);
    const std::size_t end_index = static_cast<std::size_t>(open_pair) + 1;
    *end_offset =
        static_cast<std::size_t>(anchor.data() - line.data()) + search.Markers()[end_index].size();
    return Is(search, anchor, end_index);
  }

  std::uint64_t DepthAfterOpening(const MarkerSearch& search, std::string_view line, long start,
                                  std::size_t*, bool* unseen) const override {
    const std::string& marker = search.Markers()[static_cast<std::size_t>(start)];
    *unseen = Occurs(marker, Anchor(line).substr(marker.size()));
    return 1;
  }

  std::uint64_t DepthAfter(const MarkerSearch& search, std::string_view line, long open_pair,
                           std::uint64_t depth, std::size_t* end_offset,
                           bool* unseen) const override {
    const MarkerList& markers = search.Markers();
    const std::size_t own = static_cast<std::size_t>(open_pair);
    const std::string_view anchor = Anchor(line);
    std::string_view rest = line;
    if (Is(search, anchor, own + 1)) {
      --depth;
      *end_offset = static_cast<std::size_t>(anchor.data() - line.data()) + markers[own + 1].size();
      rest = anchor.substr(markers[own + 1].size());
    } else if (Is(search, anchor, own)) {
      ++depth;
      rest = anchor.substr(markers[own].size());
    }
    *unseen = depth > 0 && Occurs(markers[own], rest);
    return depth;
  }

  long OtherEnd(const MarkerSearch& search, const char* begin, const char* at, const char* end,
                long open_pair, long) const override {
    // Only a line that the rule reads as an end marker holds one: the
    // marker trimmed, or leading it ("\\fi" in "\\fill" or after other text
    // ends nothing); of the end markers that begin here, that one.
    const char* line_start = at;
    while (line_start > begin && line_start[-1] != '\n') --line_start;
    const char* const line_end = NextLine(at, end);
    return OtherEndIn(search,
                      std::string_view(line_start, static_cast<std::size_t>(line_end - line_start)),
                      open_pair);
  }

 protected:
  // `line` as the rule sees it.
  virtual std::string_view Anchor(std::string_view line) const = 0;
  // Whether the anchored line `anchor` is the marker `index`, or leads with
  // it.
  virtual bool IsMarker(std::string_view anchor, const std::string& marker) const = 0;
  // The index of an end marker other than that of `open_pair` that the
  // whole raw line `line` holds as the rule reads it, -1 when none.
  virtual long OtherEndIn(const MarkerSearch& search, std::string_view line,
                          long open_pair) const = 0;

 private:
  // IsMarker for the marker `index`; an empty marker or one past the list
  // is never matched.
  bool Is(const MarkerSearch& search, std::string_view anchor, std::size_t index) const {
    const MarkerList& markers = search.Markers();
    return index < markers.size() && !markers[index].empty() && IsMarker(anchor, markers[index]);
  }
};

class WholeLine : public Anchored {
 public:
  long LastStart(const MarkerSearch& search, std::string_view line) const override {
    return search.LastStartEqualTo(Anchor(line));
  }

  std::string Missed(std::string_view, const std::string&) const override {
    return "but not as a whole line";
  }

 protected:
  std::string_view Anchor(std::string_view line) const override { return TrimMarker(line); }

  bool IsMarker(std::string_view anchor, const std::string& marker) const override {
    return anchor == marker;
  }

  long OtherEndIn(const MarkerSearch& search, std::string_view line,
                  long open_pair) const override {
    return search.OtherEndEqualTo(TrimMarker(line), open_pair);
  }
};

class LineStart : public Anchored {
 public:
  long LastStart(const MarkerSearch& search, std::string_view line) const override {
    return search.LastStartLeading(Anchor(line));
  }

  std::string Missed(std::string_view line, const std::string& marker) const override {
    const std::string_view lead = TrimLeading(line);
    // Where the line leads with the marker and still did not match, a
    // letter follows it; where it did match, the miss is a later one.
    return lead.substr(0, marker.size()) == marker && !LeadsWith(lead, marker)
               ? "but only inside a longer word"
               : "but not at its start";
  }

 protected:
  std::string_view Anchor(std::string_view line) const override { return TrimLeading(line); }

  bool IsMarker(std::string_view anchor, const std::string& marker) const override {
    return LeadsWith(anchor, marker);
  }

  long OtherEndIn(const MarkerSearch& search, std::string_view line,
                  long open_pair) const override {
    return search.OtherEndLeading(TrimLeading(line), open_pair);
  }
};

}  // namespace

const MatchRule& MatchRule::For(Match match) {
  static const Anywhere kAnywhere;
  static const WholeLine kWholeLine;
  static const LineStart kLineStart;
  switch (match) {
    case Match::kWholeLine:
      return kWholeLine;
    case Match::kLineStart:
      return kLineStart;
    case Match::kAnywhere:
      break;
  }
  return kAnywhere;
}

}  // namespace markers
