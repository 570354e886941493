// The stripper that streams: whole runs of lines copied or skipped at
// once, and the exact line rule only on the lines where a marker or a
// lone CR stands.

#include "markers/stream_stripper.h"

#include <cstring>
#include <string>
#include <string_view>

#include "textlines/line_ends.h"

namespace markers {

StreamStripper::StreamStripper(const MarkerSearch& search, textlines::LineWriter& out, Rules rules)
    : state_(search, rules), search_(search), out_(out) {
  stops_.filter = &search.StartFilter();
  stops_.lone_cr = true;
  stops_.accept = [](const void* context, const char* at) {
    const StreamStripper& self = *static_cast<const StreamStripper*>(context);
    return self.search_.StartAt(at, self.block_end_);
  };
  stops_.context = this;
}

void StreamStripper::Feed(char* block, std::size_t size) {
  char* p = block;
  char* const end = p + size;
  block_end_ = end;
  while (p < end) {
    // Outside a block the writer copies the lines and looks for what
    // matters in the same pass: searching first and copying after read
    // the text twice, and took a third of the kernel's time.
    if (stops_.accept != nullptr && !state_.Dropping() && !out_.Comparing()) {
      const textlines::LineWriter::StopLine stop = out_.RawLinesUntil(p, end, stops_);
      p += stop.line - p;
      if (p == end) return;
      if (stop.stop) {
        p = FeedLineAt(p, end);
        continue;
      }
      // A line longer than the writer's buffer: found the other way.
    }
    // The next line that matters holds a marker that can open, move or
    // close a block, or a lone CR: the line model drops it before markers
    // are matched, so it may split one that the raw bytes do not show. The
    // CR of a CR LF is only a terminator and the scan goes on past it.
    const long pair = state_.Dropping() ? state_.OpenPair() : -1;
    // While the output is compared with the input, as in a second run, the
    // same pass finds the first LF without its CR: up to its line the text
    // is its own rewrite, and is not read again to compare it.
    const bool same = out_.Comparing() && !state_.Dropping();
    const Stops stops = same ? Stops::kLoneCrOrBareLf : Stops::kLoneCr;
    char* const line = p + (search_.NextLineThatMatters(p, end, pair, stops) - p);
    if (!state_.Dropping()) same ? out_.SameLines(p, line) : out_.RawLines(p, line);
    if (line == end) return;
    p = FeedLineAt(line, end);
  }
}

char* StreamStripper::FeedLineAt(char* line, char* end) {
  void* lf = std::memchr(line, '\n', static_cast<std::size_t>(end - line));
  char* const line_end = lf != nullptr ? static_cast<char*>(lf) : end;
  FeedLine(line, line_end);
  return lf != nullptr ? line_end + 1 : end;
}

void StreamStripper::FeedLine(char* begin, char* end) {
  // Every CR goes: one before the LF is the terminator's, others are lone.
  char* out = static_cast<char*>(std::memchr(begin, '\r', static_cast<std::size_t>(end - begin)));
  // A CR before the last byte is a lone one, so the output differs from
  // the input here; the writer must take what equals the input before the
  // squeeze moves bytes under it.
  if (out != nullptr && out + 1 < end) out_.StopComparing();
  if (out != nullptr) end = textlines::DropCRs(out, end);
  const std::string_view line(begin, static_cast<std::size_t>(end - begin));
  if (state_.Keep(line)) out_.Line(line.data(), line.size());
  if (state_.NearMiss() >= 0) ++near_misses_;
}

}  // namespace markers
