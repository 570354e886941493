// The writer against the model: lines written one by one, the same lines
// as raw text (through the writer's buffer, and in memory the sink lends),
// and a line list written to a file must all give each line followed by
// CR LF, at any write buffer size.
//
// Input: a write-size selector, then text whose model lines are written;
// the line ends of the raw form are taken from the text's own bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_support.h"
#include "tests/line_list.h"
#include "tests/model/model.h"
#include "textlines/errors.h"
#include "textlines/line_writer.h"

namespace {

// Lends its memory at most `piece` bytes at a time, none when `piece` is 0.
class LendingSink : public textlines::ByteSink {
 public:
  LendingSink(std::size_t capacity, std::size_t piece) : bytes_(capacity), piece_(piece) {}
  Room Space() override {
    if (piece_ == 0) return {nullptr, 0};
    return {bytes_.data() + used_, std::min(piece_, bytes_.size() - used_)};
  }
  void Write(const void* data, std::size_t size) override {
    if (size > bytes_.size() - used_) fuzz::Mismatch("room", "enough", "overrun");
    if (data != bytes_.data() + used_) std::memcpy(bytes_.data() + used_, data, size);
    used_ += size;
  }
  void KeepPrefix(std::uint64_t) override { fuzz::Mismatch("prefix", "none", "kept"); }
  std::string Bytes() const { return std::string(bytes_.data(), used_); }

 private:
  std::vector<char> bytes_;
  std::size_t used_ = 0;
  std::size_t piece_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const std::size_t kWriteSizes[] = {
      1, 2, 3, 4, 7, 16, 100, 4096, textlines::LineWriter::kDefaultBufferSize};
  const std::size_t write_size = kWriteSizes[data[0] % (sizeof kWriteSizes / sizeof(std::size_t))];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const model::Lines lines = model::ReadLines(text);
  const std::string expected = model::WriteLines(lines);
  try {
    textlines::StringSink by_line;
    textlines::LineWriter line_writer(by_line, write_size);
    for (const std::string& line : lines) line_writer.Line(line.data(), line.size());
    line_writer.Flush();
    if (by_line.bytes != expected) fuzz::Mismatch("Line", expected, by_line.bytes);

    // The raw form: LF or CR LF after each line, chosen by the text's
    // bytes; a last line may go without, unless that would lose it.
    std::string raw;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      raw += lines[i];
      const bool last = i + 1 == lines.size();
      const unsigned char choice = static_cast<unsigned char>(text[i % text.size()]);
      if (last && !lines[i].empty() && choice % 3 == 0) break;
      raw += choice % 2 == 0 ? "\n" : "\r\n";
    }
    textlines::StringSink by_raw;
    textlines::LineWriter raw_writer(by_raw, write_size);
    raw_writer.RawLines(raw.data(), raw.data() + raw.size());
    raw_writer.Flush();
    if (by_raw.bytes != expected) fuzz::Mismatch("RawLines", expected, by_raw.bytes);

    LendingSink lent(expected.size() + 2, write_size);
    textlines::LineWriter lent_writer(lent, write_size);
    lent_writer.RawLines(raw.data(), raw.data() + raw.size());
    lent_writer.Flush();
    if (lent.Bytes() != expected) fuzz::Mismatch("RawLines in lent memory", expected, lent.Bytes());

    // The copy that stops before a line holding a '%', with the line then
    // written whole by the caller as the stripper does (and a line too long
    // for the buffer the same way), gives the same bytes, in either memory.
    const textlines::PrefixFilter percent({"%"});
    const textlines::CopyStops stops = {&percent, true, nullptr, nullptr};
    for (const bool lend : {false, true}) {
      LendingSink until(expected.size() + 2, lend ? write_size : 0);
      textlines::LineWriter until_writer(until, write_size);
      const char* p = raw.data();
      const char* const end = p + raw.size();
      while (p < end) {
        const textlines::LineWriter::StopLine stop = until_writer.RawLinesUntil(p, end, stops);
        if (stop.line == end) break;
        const void* lf = std::memchr(stop.line, '\n', static_cast<std::size_t>(end - stop.line));
        p = lf != nullptr ? static_cast<const char*>(lf) + 1 : end;
        until_writer.RawLines(stop.line, p);
      }
      until_writer.Flush();
      if (until.Bytes() != expected) fuzz::Mismatch("RawLinesUntil", expected, until.Bytes());
    }

    static const std::string path = fuzz::ScratchPath("written.tex");
    fuzz::WriteWholeFile(path, text);
    testing_support::WriteLineList(path, lines);
    const std::string got = fuzz::ReadWholeFile(path);
    if (got != expected) fuzz::Mismatch("WriteLineList", expected, got);
  } catch (const textlines::Error& error) {
    fuzz::Mismatch("error", "none", error.Message());
  }
  return 0;
}
