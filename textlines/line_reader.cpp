#include "textlines/line_reader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "textlines/errors.h"

namespace textlines {

namespace {

constexpr char kCtrlZ = '\x1A';

// Every CR is dropped: one right before LF belongs to the terminator, and a
// lone one is removed by the line model. So a line is simply the bytes
// between two LFs without their CRs.
void AppendWithoutCR(std::string& line, const char* bytes, std::size_t size) {
  while (size > 0) {
    const void* cr = std::memchr(bytes, '\r', size);
    if (cr == nullptr) {
      line.append(bytes, size);
      return;
    }
    const std::size_t run = static_cast<std::size_t>(static_cast<const char*>(cr) - bytes);
    line.append(bytes, run);
    bytes += run + 1;
    size -= run + 1;
  }
}

}  // namespace

// The buffer holds at least a few bytes more than one read asks for, so that
// a leading byte sequence can be recognised whatever the read size.
LineReader::LineReader(std::size_t buffer_size)
    : buffer_size_(buffer_size > 0 ? buffer_size : 1),
      capacity_(buffer_size_ > kMinCapacity ? buffer_size_ : kMinCapacity) {}

void LineReader::FreeBuffer::operator()(char* p) const { std::free(p); }

LineReader::~LineReader() { file_.Close(); }

void LineReader::Open(const std::string& path) { Open(path, /*regular_only=*/false); }

bool LineReader::OpenIfRegular(const std::string& path, const platform::Listed* listed) {
  return Open(path, true, listed);
}

bool LineReader::Open(const std::string& path, bool regular_only, const platform::Listed* listed) {
  Finish();
  if (!buffer_) {
    buffer_.reset(static_cast<char*>(std::malloc(capacity_)));
    if (!buffer_) RaiseOutOfMemory();
  }
  pos_ = len_ = scanned_ = ctrlz_checked_ = 0;
  text_end_ = kNoEnd;
  at_eof_ = false;
  ended_ = false;
  cut_ = false;
  mid_line_ = false;
  part_ = false;
  // A file that another program holds without sharing its reading (code
  // 32, on Windows) is named, since the message says nothing else of which
  // file of the sweep it is.
  const auto raise = [&path](int code) {
    if (code == kSharingViolation) RaiseInOutError(code, path);
    RaiseInOutError(code);
  };
  if (regular_only) {
    bool regular = false;
    if (const int code = file_.OpenRegular(path, &regular, listed)) raise(code);
    if (!regular) return false;
  } else if (const int code = file_.OpenRead(path)) {
    raise(code);
  }
  // Taken before the first read, so that whatever anyone writes to the
  // file after the bytes are read shows as another version.
  if (const int code = file_.Version(&opened_)) RaiseInOutError(code);
  return true;
}

void LineReader::OpenPart(const std::string& path, std::uint64_t offset, std::uint64_t size) {
  Open(path, false);
  part_ = true;
  part_at_ = offset;
  part_left_ = size;
}

int LineReader::ReadSome(char* into, std::size_t size, std::size_t* got) {
  if (!part_) return file_.Read(into, size, got);
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, part_left_));
  *got = 0;
  if (want == 0) return 0;
  if (const int code = file_.ReadAt(into, want, part_at_, got)) return code;
  part_at_ += *got;
  part_left_ -= *got;
  return 0;
}

bool LineReader::Fill() {
  pos_ = len_ = 0;
  std::size_t got = 0;
  if (const int code = ReadSome(buffer_.get(), buffer_size_, &got)) RaiseInOutError(code);
  len_ = got;
  return got > 0;
}

bool LineReader::SkipLeading(std::string_view prefix) {
  // The prefix may straddle reads, so the buffer is topped up until it holds
  // as many bytes as the prefix; bytes that do not match stay for NextLine.
  if (prefix.size() > capacity_) return false;
  if (pos_ == len_ && !Fill()) return false;
  while (len_ - pos_ < prefix.size()) {
    // Top the buffer up without losing what it holds.
    std::memmove(buffer_.get(), buffer_.get() + pos_, len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
    std::size_t got = 0;
    if (const int code =
            ReadSome(buffer_.get() + len_, std::min(buffer_size_, capacity_ - len_), &got)) {
      RaiseInOutError(code);
    }
    if (got == 0) break;
    len_ += got;
  }
  if (len_ - pos_ < prefix.size() ||
      std::memcmp(buffer_.get() + pos_, prefix.data(), prefix.size()) != 0) {
    return false;
  }
  pos_ += prefix.size();
  mid_line_ = true;
  return true;
}

bool LineReader::AtEnd() {
  if (ended_) return true;
  if (pos_ == len_ && !Fill()) {
    // The data is over; only a line already begun is still to be read.
    if (mid_line_) return false;
    ended_ = true;
    return true;
  }
  if (!mid_line_ && buffer_.get()[pos_] == kCtrlZ) {
    ended_ = cut_ = true;
    cut_at_ = pos_;
  }
  return ended_;
}

void LineReader::NextLine(std::string& line) {
  line.clear();
  mid_line_ = false;
  try {
    for (;;) {
      if (pos_ == len_ && !Fill()) return;
      const char* start = buffer_.get() + pos_;
      const std::size_t available = len_ - pos_;
      const void* lf = std::memchr(start, '\n', available);
      if (lf != nullptr) {
        const std::size_t run = static_cast<std::size_t>(static_cast<const char*>(lf) - start);
        AppendWithoutCR(line, start, run);
        pos_ += run + 1;
        return;
      }
      AppendWithoutCR(line, start, available);
      pos_ = len_;
    }
  } catch (const std::bad_alloc&) {
    RaiseOutOfMemory();
  }
}

std::string LineReader::NextLine() {
  std::string line;
  NextLine(line);
  return line;
}

void LineReader::FindTextEnd() {
  // A Ctrl-Z ends the text where it starts a line; inside one it is
  // content. New bytes are checked right after they are read, while they
  // are still in the cache.
  const char* data = buffer_.get();
  while (ctrlz_checked_ < len_ && text_end_ == kNoEnd) {
    const void* hit = std::memchr(data + ctrlz_checked_, kCtrlZ, len_ - ctrlz_checked_);
    if (hit == nullptr) break;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    // The buffer starts at a line start, unless a skipped prefix left the
    // reader inside the first line.
    if (at == 0 ? !mid_line_ : data[at - 1] == '\n') text_end_ = at;
    ctrlz_checked_ = at + 1;
  }
  ctrlz_checked_ = len_;
}

bool LineReader::NextBlock(char** block, std::size_t* block_size) {
  if (ended_) return false;
  for (;;) {
    FindTextEnd();
    const std::size_t limit = text_end_ != kNoEnd ? text_end_ : len_;
    const char* data = buffer_.get() + pos_;
    const std::size_t size = limit - pos_;
    // The last LF among the bytes not yet searched ends the block. A quick
    // forward look first, so that a long line is not walked byte by byte.
    if (std::memchr(data + scanned_, '\n', size - scanned_) != nullptr) {
      std::size_t i = size;
      while (data[i - 1] != '\n') --i;
      return Deliver(i, block, block_size);
    }
    scanned_ = size;
    if (text_end_ != kNoEnd || at_eof_) {
      // The last line of the text has no terminator.
      ended_ = true;
      cut_ = text_end_ != kNoEnd;
      cut_at_ = text_end_;
      return size > 0 && Deliver(size, block, block_size);
    }
    // No whole line is buffered: keep the partial one and read on.
    if (pos_ > 0) {
      std::memmove(buffer_.get(), data, len_ - pos_);
      len_ -= pos_;
      ctrlz_checked_ -= pos_;
      pos_ = 0;
    }
    if (len_ == capacity_) {
      // A line longer than the buffer: the buffer doubles to hold it.
      char* bigger = static_cast<char*>(std::realloc(buffer_.get(), capacity_ * 2));
      if (bigger == nullptr) RaiseOutOfMemory();
      // realloc has already freed or moved the old block.
      static_cast<void>(buffer_.release());
      buffer_.reset(bigger);
      capacity_ *= 2;
      // Touching fresh memory is most of the cost of a long line; large
      // pages took a 50 MiB line's rewrite from 96 ms to 86 ms.
      platform::PreferLargePages(bigger, capacity_);
    }
    std::size_t got = 0;
    const std::size_t want = std::min(buffer_size_, capacity_ - len_);
    if (const int code = ReadSome(buffer_.get() + len_, want, &got)) RaiseInOutError(code);
    if (got == 0) at_eof_ = true;
    len_ += got;
  }
}

bool LineReader::Deliver(std::size_t size, char** block, std::size_t* block_size) {
  *block = buffer_.get() + pos_;
  *block_size = size;
  pos_ += size;
  scanned_ = 0;
  mid_line_ = false;
  return true;
}

bool LineReader::BytesAfterCtrlZ() {
  if (!cut_) return false;
  if (len_ > cut_at_ + 1) return true;
  if (at_eof_) return false;
  // The Ctrl-Z was the buffer's last byte; one byte more of the file tells.
  char next = 0;
  std::size_t got = 0;
  if (const int code = ReadSome(&next, 1, &got)) RaiseInOutError(code);
  if (got == 0) at_eof_ = true;
  return got > 0;
}

void LineReader::Finish() {
  if (const int code = file_.Close()) RaiseInOutError(code);
}

}  // namespace textlines
