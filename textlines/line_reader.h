// Reads a file as text lines: LF or CR LF ends a line, every other CR is
// dropped, and a Ctrl-Z (0x1A) that starts the file or a line ends the text.

#ifndef TEXSNIP_TEXTLINES_LINE_READER_H_
#define TEXSNIP_TEXTLINES_LINE_READER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace textlines {

class LineReader {
 public:
  // Large enough that a typical source arrives in one read.
  static constexpr std::size_t kDefaultBufferSize = 256 * 1024;

  /// `buffer_size` only changes how often the file is read, never the lines.
  explicit LineReader(std::size_t buffer_size = kDefaultBufferSize);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  /// Opens an existing file for reading. Raises EInOutError.
  void Open(const std::string& path);
  /// Open, for a file that must be a regular one: false, with nothing
  /// open, when the name leads to something else (a pipe, a device, a
  /// directory), which is never opened so that it could block, or, with
  /// `listed`, no longer where the listing found it. Raises EInOutError.
  bool OpenIfRegular(const std::string& path, const platform::Listed* listed = nullptr);

  /// Opens `size` bytes of the file `path` from `offset` on as if they were
  /// a file of their own. Raises EInOutError.
  void OpenPart(const std::string& path, std::uint64_t offset, std::uint64_t size);

  /// Consumes `prefix` when the file starts with exactly these bytes. Only
  /// meaningful before the first line is read; the bytes after it continue
  /// the first line. Raises EInOutError.
  bool SkipLeading(std::string_view prefix);

  /// True when no further line can be read. Raises EInOutError.
  bool AtEnd();

  /// Reads the next line into `line` (its terminator consumed, its CRs
  /// dropped). Raises EInOutError or EOutOfMemory.
  void NextLine(std::string& line);
  std::string NextLine();

  /// The next run of whole lines as raw bytes, for callers that handle
  /// many lines at once: each line in it ends in LF (a CR before it is left
  /// in place, as are lone CRs), except the last line of the text when it
  /// has no terminator. The text already ends at a Ctrl-Z that ends it. A
  /// line longer than the buffer grows the buffer. The `*size` bytes at
  /// `*block` are the reader's own until the next call, and the caller may
  /// change them in place (drop the CRs of a long line without a copy of
  /// it); false at the end of the text. Not to be mixed with NextLine.
  /// Raises EInOutError or EOutOfMemory.
  bool NextBlock(char** block, std::size_t* size);

  /// Closes the file. Raises EInOutError when the close fails; the file is
  /// closed all the same.
  void Finish();

  /// The version of the file as it was opened, before any byte was read.
  const platform::FileVersion& OpenedVersion() const { return opened_; }
  /// The version of the open file now: after the last byte is read, the
  /// same as OpenedVersion when nobody wrote to it meanwhile.
  int CurrentVersion(platform::FileVersion* version) { return file_.Version(version); }

  /// The open file itself, for a look at what the system keeps beside its
  /// bytes; reading through it would lose the reader's place.
  platform::File& file() { return file_; }

  /// True once a Ctrl-Z has ended the text before the end of the data, so
  /// that bytes of the file were left unread.
  bool EndedAtCtrlZ() const { return cut_; }
  /// Once the text EndedAtCtrlZ: true when any byte follows that Ctrl-Z in
  /// the file. Reads on to find out where the buffer holds none. Raises
  /// EInOutError.
  bool BytesAfterCtrlZ();

 private:
  bool Open(const std::string& path, bool regular_only, const platform::Listed* listed = nullptr);
  // Reads from the file, or from the part of it that was opened.
  int ReadSome(char* into, std::size_t size, std::size_t* got);
  // Refills the buffer from the file; false at the end of the data.
  bool Fill();
  // Notes where a Ctrl-Z that starts a line ends the text, among the
  // bytes not checked yet.
  void FindTextEnd();
  // Hands out `size` bytes at `pos_` as a block.
  bool Deliver(std::size_t size, char** block, std::size_t* block_size);

  static constexpr std::size_t kMinCapacity = 16;

  platform::File file_;
  platform::FileVersion opened_;
  std::size_t buffer_size_;  // bytes asked for by one read
  std::size_t capacity_;     // bytes the buffer holds
  // malloc'ed, so that a buffer grown for a long line can be remapped by
  // realloc rather than copied.
  struct FreeBuffer {
    void operator()(char* p) const;
  };
  std::unique_ptr<char, FreeBuffer> buffer_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  std::size_t scanned_ = 0;  // bytes from pos_ already known to hold no LF
  // Where a Ctrl-Z ends the text in the buffer, and how far it was looked for.
  static constexpr std::size_t kNoEnd = static_cast<std::size_t>(-1);
  std::size_t text_end_ = kNoEnd;
  std::size_t ctrlz_checked_ = 0;
  bool at_eof_ = false;
  bool ended_ = false;
  bool cut_ = false;        // a Ctrl-Z ended the text
  std::size_t cut_at_ = 0;  // where that Ctrl-Z is in the buffer
  // True while the reader stands inside a line rather than at its start, so
  // a Ctrl-Z there is content.
  bool mid_line_ = false;
  // Only a part of the file is read: from part_at_, part_left_ bytes more.
  bool part_ = false;
  std::uint64_t part_at_ = 0;
  std::uint64_t part_left_ = 0;
};

}  // namespace textlines

#endif  // TEXSNIP_TEXTLINES_LINE_READER_H_
