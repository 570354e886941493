// Writes text lines as they come, each ending in CR LF, in large blocks.

#ifndef TEXSNIP_TEXTLINES_LINE_WRITER_H_
#define TEXSNIP_TEXTLINES_LINE_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "textlines/byte_sink.h"
#include "textlines/line_ends.h"

namespace textlines {

/// Collects bytes in memory. The old content it keeps a prefix of is
/// `source`.
class StringSink : public ByteSink {
 public:
  void Write(const void* data, std::size_t size) override;
  void KeepPrefix(std::uint64_t size) override;
  std::string bytes;
  std::string_view source;
};

/// Gathers lines in a buffer and passes them on when it is full, so a file
/// costs a write request per megabyte rather than one per line. Where the
/// sink lends memory (ByteSink::Space), the lines are built there instead.
class LineWriter {
 public:
  static constexpr std::size_t kDefaultBufferSize = 1024 * 1024;

  /// `buffer_size` is the size of the writer's own buffer, for a sink that
  /// lends no memory.
  explicit LineWriter(ByteSink& sink, std::size_t buffer_size = kDefaultBufferSize);
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  /// Writes one line of `size` bytes and CR LF.
  void Line(const char* data, std::size_t size);

  /// Writes raw lines as the line model reads them: [begin, end) holds
  /// whole lines, each ending in LF or CR LF (the last may lack a
  /// terminator), and no other CR. Each comes out with CR LF.
  void RawLines(const char* begin, const char* end);

  /// As RawLines, for raw lines that the caller knows end each in CR LF
  /// and hold no other CR: while the output is compared with the input and
  /// they are where the comparison stands, they are its own bytes, and are
  /// taken without a second look.
  void SameLines(const char* begin, const char* end);

  /// Where RawLinesUntil ended: before `line`, which holds a stop when
  /// `stop` is true; at the end of its input when `line` is that end.
  struct StopLine {
    const char* line;
    bool stop;
  };
  /// Writes raw lines of [begin, end) as RawLines does, up to the first line
  /// that holds one of `stops`; nothing of that line is written. The copy
  /// looks for the stops as it goes, so that the text is read once rather
  /// than searched first and copied after. A line too long for the buffer
  /// to hold while it is not known whether it is to be written ends the
  /// call too, with nothing of it written and `stop` false: the caller then
  /// finds its stops another way. `begin` must start a line. Not while
  /// comparing. Raises the sink's errors.
  StopLine RawLinesUntil(const char* begin, const char* end, const CopyStops& stops);

  /// True while the output is compared with the input.
  bool Comparing() const { return comparing_; }

  /// Passes on what the buffer holds. Raises the sink's errors.
  void Flush();

  /// Forgets what the buffer holds, and any comparison in progress, and
  /// asks the sink for its room afresh: a sink may lend other memory for a
  /// new file, and a failed pass leaves the room of the write that failed.
  /// Raises the error of a failed allocation.
  void Discard() {
    used_ = 0;
    comparing_ = false;
    TakeRoom();
  }

  /// Compares what is written with the input it is made from, so that a
  /// file whose new bytes equal its old ones need not be written at all.
  /// As long as every byte written equals the input byte at the same
  /// offset, nothing is copied or passed on; at the first difference the
  /// equal part is written, from the current input as far as it lies there
  /// and before that by telling the sink to keep it (ByteSink::KeepPrefix),
  /// and from there on the writer writes as usual.
  void StartComparing();
  /// The lines written from here on are made from `input`, the bytes of
  /// the file that follow the inputs given before; it must stay unchanged
  /// until the next call, and the inputs before it need not.
  void ComparingWith(std::string_view input);
  /// Ends the comparison with the input. `complete` is false when bytes of
  /// the input were left out after the last one given (a Ctrl-Z cut the
  /// text). True when everything written equals the whole input, in which
  /// case nothing at all has reached the sink. Raises the sink's errors.
  bool FinishComparing(bool complete);
  /// Ends a comparison in progress as if the output departed from the
  /// input here: the equal part is passed on while the input still holds
  /// it, so that the caller may then change the input's memory.
  void StopComparing() {
    if (comparing_) Diverge();
  }

 private:
  void Append(const char* data, std::size_t size);
  // Passes bytes that lie outside the buffer straight on.
  void PassOn(const void* data, std::size_t size);
  // Builds on in the memory the sink lends, else in the writer's own.
  void TakeRoom();

  // The output departs from the input here: the sink takes the equal part.
  void Diverge();

  ByteSink& sink_;
  std::size_t own_size_;
  std::unique_ptr<char[]> own_;
  char* buffer_ = nullptr;  // the writer's own, or the sink's room
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;

  bool comparing_ = false;
  std::uint64_t same_ = 0;         // bytes written that equal the input
  std::uint64_t same_before_ = 0;  // of them, those before the current input
  const char* input_ = nullptr;    // the current input
  const char* expect_ = nullptr;   // the input byte the next one written must equal
  const char* expect_end_ = nullptr;
};

}  // namespace textlines

#endif  // TEXSNIP_TEXTLINES_LINE_WRITER_H_
