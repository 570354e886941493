// Where written bytes go: a file being rewritten, or memory.

#ifndef TEXSNIP_TEXTLINES_BYTE_SINK_H_
#define TEXSNIP_TEXTLINES_BYTE_SINK_H_

#include <cstddef>
#include <cstdint>

namespace textlines {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  /// Takes all `size` bytes or raises the error of the failure.
  virtual void Write(const void* data, std::size_t size) = 0;
  /// Starts the new content with the first `size` bytes of the old one,
  /// which the writer found unchanged; nothing was written before. Raises
  /// the error of the failure.
  virtual void KeepPrefix(std::uint64_t size) = 0;
};

}  // namespace textlines

#endif  // TEXSNIP_TEXTLINES_BYTE_SINK_H_
