// Writes text lines as they come, each ending in CR LF, in large blocks.

#ifndef TEXSNIP_TEXTLINES_LINE_WRITER_H_
#define TEXSNIP_TEXTLINES_LINE_WRITER_H_

#include <cstddef>
#include <memory>
#include <string>

#include "textlines/byte_sink.h"

namespace textlines {

/// Collects bytes in memory.
class StringSink : public ByteSink {
 public:
  void Write(const void* data, std::size_t size) override;
  std::string bytes;
};

/// Gathers lines in a buffer and passes them on when it is full, so a file
/// costs a write request per megabyte rather than one per line.
class LineWriter {
 public:
  static constexpr std::size_t kDefaultBufferSize = 1024 * 1024;

  explicit LineWriter(ByteSink& sink, std::size_t buffer_size = kDefaultBufferSize);
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  /// Writes one line of `size` bytes and CR LF.
  void Line(const char* data, std::size_t size);

  /// Writes raw lines as the line model reads them: [begin, end) holds
  /// whole lines, each ending in LF or CR LF (the last may lack a
  /// terminator), and no other CR. Each comes out with CR LF.
  void RawLines(const char* begin, const char* end);

  /// Passes on what the buffer holds. Raises the sink's errors.
  void Flush();

  /// Forgets what the buffer holds.
  void Discard() { used_ = 0; }

 private:
  void Append(const char* data, std::size_t size);

  ByteSink& sink_;
  std::size_t capacity_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
};

}  // namespace textlines

#endif  // TEXSNIP_TEXTLINES_LINE_WRITER_H_
