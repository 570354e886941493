#include "markers/stream_stripper.h"

#include <cstring>

#include "textlines/errors.h"

namespace markers {

namespace {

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
  while (p < end) {
    // The next line that matters holds a marker that can open, move or
    // close a block, or a lone CR: the line model drops it before markers
    // are matched, so it may split one that the raw bytes do not show. The
    // CR of a CR LF is only a terminator and the scan goes on past it.
    const long pair = state_.Dropping() ? state_.OpenPair() : -1;
    const char* stop = search_.FindFirst(p, end, pair, /*stop_at_cr=*/true);
    while (stop + 1 < end && *stop == '\r' && stop[1] == '\n') {
      stop = search_.FindFirst(stop + 2, end, pair, /*stop_at_cr=*/true);
    }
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
