// Where written bytes go: a file being rewritten, or memory.

#ifndef TEXSNIP_TEXTLINES_BYTE_SINK_H_
#define TEXSNIP_TEXTLINES_BYTE_SINK_H_

#include <cstddef>

namespace textlines {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  /// Takes all `size` bytes or raises the error of the failure.
  virtual void Write(const void* data, std::size_t size) = 0;
};

}  // namespace textlines

#endif  // TEXSNIP_TEXTLINES_BYTE_SINK_H_
