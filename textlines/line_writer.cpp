#include "textlines/line_writer.h"

#include <cstring>
#include <new>

#include "textlines/errors.h"
#include "textlines/line_ends.h"

namespace textlines {

void StringSink::Write(const void* data, std::size_t size) {
  try {
    bytes.append(static_cast<const char*>(data), size);
  } catch (const std::bad_alloc&) {
    RaiseOutOfMemory();
  }
}

void StringSink::KeepPrefix(std::uint64_t size) {
  if (size > source.size()) RaiseWriteError();
  Write(source.data(), static_cast<std::size_t>(size));
}

LineWriter::LineWriter(ByteSink& sink, std::size_t buffer_size)
    : sink_(sink), own_size_(buffer_size > 2 ? buffer_size : 2) {
  TakeRoom();
}

void LineWriter::TakeRoom() {
  // Every expansion step needs room for a CR LF at least.
  const ByteSink::Room room = sink_.Space();
  if (room.size >= 2) {
    buffer_ = room.data;
    capacity_ = room.size;
    return;
  }
  if (!own_) {
    own_.reset(new (std::nothrow) char[own_size_]);
    if (!own_) RaiseOutOfMemory();
  }
  buffer_ = own_.get();
  capacity_ = own_size_;
}

void LineWriter::PassOn(const void* data, std::size_t size) {
  sink_.Write(data, size);
  // The sink's room, if it lent any, has moved on past these bytes.
  TakeRoom();
}

void LineWriter::Append(const char* data, std::size_t size) {
  if (size > capacity_ - used_) {
    Flush();
    // A line longer than the buffer goes straight through, uncopied.
    if (size > capacity_) {
      PassOn(data, size);
      return;
    }
  }
  std::memcpy(buffer_ + used_, data, size);
  used_ += size;
}

void LineWriter::Line(const char* data, std::size_t size) {
  if (comparing_) {
    const std::size_t left = static_cast<std::size_t>(expect_end_ - expect_);
    if (left >= size + 2 && std::memcmp(data, expect_, size) == 0 && expect_[size] == '\r' &&
        expect_[size + 1] == '\n') {
      same_ += size + 2;
      expect_ += size + 2;
      return;
    }
    Diverge();
  }
  Append(data, size);
  Append("\r\n", 2);
}

namespace {

// What raw lines ending at `end` still need after their last byte: nothing
// after an LF; for a last line of the text without one, its CR, if it ends
// in one, stays and takes an LF.
const char* Terminator(const char* end) {
  return end[-1] == '\n' ? "" : end[-1] == '\r' ? "\n" : "\r\n";
}

}  // namespace

void LineWriter::RawLines(const char* begin, const char* end) {
  if (begin == end) return;
  const char* const terminator = Terminator(end);
  if (comparing_) {
    if (begin != expect_) {
      // Input was left out: lines were dropped.
      Diverge();
    } else {
      // The lines come out as they are unless one lacks its CR, or the last
      // its terminator; up to there they equal the input.
      const char* const change = FindBareLF(begin, end);
      same_ += static_cast<std::uint64_t>(change - begin);
      expect_ = change;
      if (change == end && *terminator == '\0') return;
      Diverge();
      if (change == end) {
        Append(terminator, std::strlen(terminator));
        return;
      }
      Append("\r\n", 2);
      begin = change + 1;
    }
  }
  LineEndCopy copy = {begin, nullptr, false};
  for (;;) {
    copy.out = buffer_ + used_;
    ExpandLineEnds(copy, end, buffer_ + capacity_);
    used_ = static_cast<std::size_t>(copy.out - buffer_);
    if (copy.in == end) break;
    Flush();
    // A line longer than the buffer goes straight through, uncopied.
    const void* lf = std::memchr(copy.in, '\n', static_cast<std::size_t>(end - copy.in));
    const char* const stop = lf != nullptr ? static_cast<const char*>(lf) : end;
    if (static_cast<std::size_t>(stop - copy.in) > capacity_) {
      PassOn(copy.in, static_cast<std::size_t>(stop - copy.in));
      copy.cr_before = stop[-1] == '\r';
      copy.in = stop;
      if (copy.in == end) break;
    }
  }
  Append(terminator, std::strlen(terminator));
}

void LineWriter::SameLines(const char* begin, const char* end) {
  if (comparing_ && begin == expect_ && end - begin >= 2 && end[-1] == '\n' && end[-2] == '\r') {
    same_ += static_cast<std::uint64_t>(end - begin);
    expect_ = end;
    return;
  }
  RawLines(begin, end);
}

LineWriter::StopLine LineWriter::RawLinesUntil(const char* begin, const char* end,
                                               const CopyStops& stops) {
  if (begin == end) return {end, false};
  LineEndCopy copy = {begin, nullptr, false};
  for (;;) {
    copy.out = buffer_ + used_;
    const bool stopped = ExpandLineEndsUntil(copy, end, buffer_ + capacity_, stops);
    used_ = static_cast<std::size_t>(copy.out - buffer_);
    if (copy.in == end) {
      const char* const terminator = Terminator(end);
      Append(terminator, std::strlen(terminator));
      return {end, false};
    }
    // The start of the current line is copied as it is (it holds no LF), so
    // it is the last `head` bytes of the buffer.
    const char* const line = StartOfLastLine(begin, copy.in);
    const std::size_t head = static_cast<std::size_t>(copy.in - line);
    if (stopped) {
      used_ -= head;
      return {line, true};
    }
    // The buffer is full. Only the lines before the current one are passed
    // on, since its start may still have to be taken back.
    const std::size_t complete = used_ - head;
    if (complete > 0) {
      const char* const old_head = buffer_ + complete;
      used_ = 0;
      PassOn(buffer_, complete);
      if (capacity_ >= head + 2) {
        // A sink that lends its memory lends it on from the head, in place.
        if (buffer_ != old_head) std::memmove(buffer_, old_head, head);
        used_ = head;
        continue;
      }
    }
    // The line alone fills the buffer: it is taken back whole.
    used_ = 0;
    return {line, false};
  }
}

void LineWriter::StartComparing() {
  comparing_ = true;
  same_ = same_before_ = 0;
  input_ = expect_ = expect_end_ = nullptr;
}

void LineWriter::ComparingWith(std::string_view input) {
  if (!comparing_) return;
  // Whatever is left of the input before was not written out: the output
  // is shorter there, and so differs.
  same_before_ = same_;
  if (expect_ != expect_end_) {
    // The input before is gone: the sink keeps all of the equal part.
    input_ = nullptr;
    Diverge();
    return;
  }
  input_ = expect_ = input.data();
  expect_end_ = input.data() + input.size();
}

bool LineWriter::FinishComparing(bool complete) {
  if (!comparing_) return false;
  if (!complete || expect_ != expect_end_) {
    // The reader may have reused the memory of the last input by now.
    same_before_ = same_;
    input_ = nullptr;
    Diverge();
    return false;
  }
  comparing_ = false;
  return true;
}

void LineWriter::Diverge() {
  comparing_ = false;
  // Most files differ within their first read, whose bytes are still at
  // hand; only an earlier part must come from the file again.
  if (same_before_ > 0) {
    sink_.KeepPrefix(same_before_);
    TakeRoom();
  }
  // With nothing equal in the current input there may be no input at all.
  if (same_ > same_before_) Append(input_, static_cast<std::size_t>(same_ - same_before_));
}

void LineWriter::Flush() {
  if (used_ == 0) return;
  // The buffer counts as passed on even when the sink fails, so that the
  // same bytes are never offered twice.
  const std::size_t size = used_;
  used_ = 0;
  PassOn(buffer_, size);
}

}  // namespace textlines
