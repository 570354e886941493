#include "markers/stream_stripper.h"

#include <cstring>

#include "textlines/errors.h"

namespace markers {

namespace {

// The first CR in [p, end) that the line model removes from inside a line,
// as opposed to one that is part of a CR LF terminator.
const char* NextLoneCR(const char* p, const char* end) {
  for (;;) {
    const void* hit = std::memchr(p, '\r', static_cast<std::size_t>(end - p));
    if (hit == nullptr) return end;
    const char* cr = static_cast<const char*>(hit);
    if (cr + 1 == end || cr[1] != '\n') return cr;
    p = cr + 2;
  }
}

// The start of the line that holds `at`, no earlier than `begin`.
const char* StartOfLine(const char* begin, const char* at) {
  while (at > begin && at[-1] != '\n') --at;
  return at;
}

}  // namespace

StreamStripper::StreamStripper(const MarkerSearch& search, textlines::LineWriter& out)
    : state_(search), search_(search), out_(out) {}

void StreamStripper::Feed(std::string_view block) {
  const char* p = block.data();
  const char* const end = p + block.size();
  const char* lone_cr = nullptr;
  while (p < end) {
    // A lone CR is dropped before markers are matched, so it may split one
    // that the raw bytes do not show: its line takes the exact path.
    if (lone_cr == nullptr || lone_cr < p) lone_cr = NextLoneCR(p, end);
    // No marker holds a CR, so none found before the lone CR reaches past it.
    const char* const stop =
        search_.FindFirst(p, lone_cr, state_.Dropping() ? state_.OpenPair() : -1);
    if (stop == end) {
      if (!state_.Dropping()) out_.RawLines(p, end);
      return;
    }
    // Nothing before this line can open, move or close a block.
    const char* const line = StartOfLine(p, stop);
    if (!state_.Dropping()) out_.RawLines(p, line);
    const void* lf = std::memchr(line, '\n', static_cast<std::size_t>(end - line));
    const char* const line_end = lf != nullptr ? static_cast<const char*>(lf) : end;
    FeedLine(line, line_end);
    p = lf != nullptr ? line_end + 1 : end;
  }
}

void StreamStripper::FeedLine(const char* begin, const char* end) {
  std::string_view line(begin, static_cast<std::size_t>(end - begin));
  if (std::memchr(begin, '\r', line.size()) != nullptr) {
    // Every CR goes: one before the LF is the terminator's, others are lone.
    try {
      clean_.clear();
      for (const char c : line) {
        if (c != '\r') clean_ += c;
      }
    } catch (const std::bad_alloc&) {
      textlines::RaiseOutOfMemory();
    }
    line = clean_;
  }
  if (state_.Keep(line)) out_.Line(line.data(), line.size());
}

}  // namespace markers
