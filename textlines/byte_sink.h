// Where written bytes go: a file being rewritten, or memory.

#ifndef TEXSNIP_TEXTLINES_BYTE_SINK_H_
#define TEXSNIP_TEXTLINES_BYTE_SINK_H_

#include <cstddef>
#include <cstdint>

namespace textlines {

class ByteSink {
 public:
  /// Memory the writer may build the next bytes in.
  struct Room {
    char* data;
    std::size_t size;
  };

  virtual ~ByteSink() = default;
  /// Where the next bytes may be built in place of the writer's own buffer:
  /// a sink whose bytes end in memory lends that memory, so that they are
  /// not copied there afterwards. A Write of bytes built there, from
  /// `data` on, then only takes note of them. The room lasts until the
  /// sink's next Write or KeepPrefix, except that the bytes of it that a
  /// Write does not take stay readable until the Write or KeepPrefix after
  /// that: the writer asks for the next room before it moves the start of
  /// an unfinished line there. None by default.
  virtual Room Space() { return {nullptr, 0}; }
  /// Takes all `size` bytes or raises the error of the failure.
  virtual void Write(const void* data, std::size_t size) = 0;
  /// Starts the new content with the first `size` bytes of the old one,
  /// which the writer found unchanged; nothing was written before. Raises
  /// the error of the failure.
  virtual void KeepPrefix(std::uint64_t size) = 0;
};

}  // namespace textlines

#endif  // TEXSNIP_TEXTLINES_BYTE_SINK_H_
