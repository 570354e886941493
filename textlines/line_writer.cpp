#include "textlines/line_writer.h"

#include <cstring>
#include <new>

#include "textlines/errors.h"

namespace textlines {

void StringSink::Write(const void* data, std::size_t size) {
  try {
    bytes.append(static_cast<const char*>(data), size);
  } catch (const std::bad_alloc&) {
    RaiseOutOfMemory();
  }
}

LineWriter::LineWriter(ByteSink& sink, std::size_t buffer_size)
    : sink_(sink), capacity_(buffer_size > 2 ? buffer_size : 2) {
  buffer_.reset(new (std::nothrow) char[capacity_]);
  if (!buffer_) RaiseOutOfMemory();
}

void LineWriter::Append(const char* data, std::size_t size) {
  if (size > capacity_ - used_) {
    Flush();
    // A line longer than the buffer goes straight through, uncopied.
    if (size > capacity_) {
      sink_.Write(data, size);
      return;
    }
  }
  std::memcpy(buffer_.get() + used_, data, size);
  used_ += size;
}

void LineWriter::Line(const char* data, std::size_t size) {
  Append(data, size);
  Append("\r\n", 2);
}

void LineWriter::RawLines(const char* begin, const char* end) {
  while (begin < end) {
    const void* lf = std::memchr(begin, '\n', static_cast<std::size_t>(end - begin));
    const char* stop = lf != nullptr ? static_cast<const char*>(lf) : end;
    std::size_t size = static_cast<std::size_t>(stop - begin);
    if (size > 0 && begin[size - 1] == '\r') --size;
    if (size + 2 <= capacity_ - used_) {
      // The common case, kept free of calls: the line and its CR LF fit.
      char* out = buffer_.get() + used_;
      std::memcpy(out, begin, size);
      out[size] = '\r';
      out[size + 1] = '\n';
      used_ += size + 2;
    } else {
      Line(begin, size);
    }
    begin = lf != nullptr ? stop + 1 : end;
  }
}

void LineWriter::Flush() {
  if (used_ == 0) return;
  // The buffer counts as passed on even when the sink fails, so that the
  // same bytes are never offered twice.
  const std::size_t size = used_;
  used_ = 0;
  sink_.Write(buffer_.get(), size);
}

}  // namespace textlines
