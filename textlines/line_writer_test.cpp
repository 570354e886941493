#include "textlines/line_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "textlines/errors.h"

namespace textlines {
namespace {

// A sink in memory that lends the writer at most `piece` bytes at a time,
// and counts the writes it had to copy.
class LendingSink : public ByteSink {
 public:
  LendingSink(std::size_t capacity, std::size_t piece) : bytes_(capacity), piece_(piece) {}
  Room Space() override { return {bytes_.data() + used_, std::min(piece_, bytes_.size() - used_)}; }
  void Write(const void* data, std::size_t size) override {
    ASSERT_LE(size, bytes_.size() - used_);
    if (data != bytes_.data() + used_) {
      std::memcpy(bytes_.data() + used_, data, size);
      ++copied;
    }
    used_ += size;
  }
  void KeepPrefix(std::uint64_t size) override {
    ASSERT_LE(size, source.size());
    Write(source.data(), static_cast<std::size_t>(size));
  }
  std::string Bytes() const { return std::string(bytes_.data(), used_); }
  std::string_view source;
  int copied = 0;

 private:
  std::vector<char> bytes_;
  std::size_t used_ = 0;
  std::size_t piece_;
};

// Lines built in the memory a sink lends come out as they would through the
// writer's own buffer, whatever room each loan gives, and only lines longer
// than the room and the kept prefix are copied.
TEST(LineWriterTest, BuildsLinesInTheMemoryTheSinkLends) {
  const std::string long_line(300, 'x');
  const std::string raw = "a\nbb\r\n\n" + long_line + "\nccc\ndd";
  std::string expected;
  for (const char* line : {"first", "", "a", "bb", ""}) expected += std::string(line) + "\r\n";
  expected += long_line + "\r\nccc\r\ndd\r\n" + long_line + "\r\nlast\r\n";
  for (const std::size_t piece : {2, 3, 7, 64, 100000}) {
    LendingSink sink(4096, piece);
    LineWriter writer(sink);
    writer.Line("first", 5);
    writer.Line("", 0);
    writer.RawLines(raw.data(), raw.data() + raw.size());
    writer.Line(long_line.data(), long_line.size());
    writer.Line("last", 4);
    writer.Flush();
    EXPECT_EQ(sink.Bytes(), expected) << "room of " << piece;
    if (piece == 100000) {
      EXPECT_EQ(sink.copied, 0);
    }
  }
  // A comparing writer that departs from its input in a later input keeps
  // the equal prefix, and goes on in the room after it.
  const std::string old_bytes = "a\r\nb\r\nc\n";
  for (const std::size_t piece : {2, 5, 100000}) {
    LendingSink sink(4096, piece);
    sink.source = old_bytes;
    LineWriter writer(sink);
    writer.StartComparing();
    const std::string_view first = std::string_view(old_bytes).substr(0, 3);
    const std::string_view rest = std::string_view(old_bytes).substr(3);
    writer.ComparingWith(first);
    writer.RawLines(first.data(), first.data() + first.size());
    writer.ComparingWith(rest);
    writer.RawLines(rest.data(), rest.data() + rest.size());
    EXPECT_FALSE(writer.FinishComparing(true));
    writer.Flush();
    EXPECT_EQ(sink.Bytes(), "a\r\nb\r\nc\r\n") << "room of " << piece;
  }
}

// Lends a new region for every file and gives up the region of the file
// before, and can fail a write; memory it has given up must not be built in
// or passed on again.
class RegionSink : public ByteSink {
 public:
  RegionSink() { NewFile(); }
  void NewFile() {
    regions_.emplace_back(64, '\0');
    used_ = 0;
    bytes.clear();
  }
  Room Space() override { return {regions_.back().data() + used_, 64 - used_}; }
  void Write(const void* data, std::size_t size) override {
    const char* const p = static_cast<const char*>(data);
    for (std::size_t i = 0; i + 1 < regions_.size(); ++i) {
      ASSERT_FALSE(p >= regions_[i].data() && p < regions_[i].data() + 64)
          << "passed on from the region of an earlier file";
    }
    if (fail_next) {
      fail_next = false;
      RaiseWriteError();
    }
    ASSERT_LE(size, 64 - used_);
    bytes.append(p, size);
    used_ += size;
  }
  void KeepPrefix(std::uint64_t) override { RaiseWriteError(); }
  std::string bytes;
  bool fail_next = false;

 private:
  std::vector<std::string> regions_;
  std::size_t used_ = 0;
};

// The writer serves one file after another; each starts in the memory the
// sink lends for it, whether the file before ended well or with a failed
// write.
TEST(LineWriterTest, EveryFileStartsInTheRoomTheSinkLendsForIt) {
  RegionSink sink;
  LineWriter writer(sink);
  writer.Line("first", 5);
  sink.fail_next = true;
  EXPECT_THROW(writer.Flush(), Error);
  for (const char* line : {"second", "third"}) {
    sink.NewFile();
    writer.Discard();
    writer.Line(line, std::strlen(line));
    writer.Flush();
    EXPECT_EQ(sink.bytes, std::string(line) + "\r\n");
  }
}

// A comparing writer passes nothing on while its output equals its input,
// and otherwise passes on exactly the output: the equal start as a kept
// prefix of the old bytes, the rest as written.
TEST(LineWriterTest, ComparingPassesOnNothingOrTheWholeOutput) {
  const struct {
    const char* name;
    std::vector<std::string> inputs;  // given one after another
    bool raw;                         // each input written as it is with RawLines
    std::vector<std::string> lines;   // else these, written with Line
    std::string output;
  } cases[] = {
      {"lines equal to the input", {"x\r\n\r\n"}, false, {"x", ""}, "x\r\n\r\n"},
      {"input with LF ends", {"x\n\n"}, false, {"x", ""}, "x\r\n\r\n"},
      {"output longer", {"x\r\n"}, false, {"x", ""}, "x\r\n\r\n"},
      {"output shorter", {"x\r\ny\r\n"}, false, {"x"}, "x\r\n"},
      {"nothing written", {"x\r\n"}, false, {}, ""},
      {"a byte differs", {"xy\r\n"}, false, {"xz"}, "xz\r\n"},
      {"raw lines already CR LF", {"a\r\n", "b\r\n"}, true, {}, "a\r\nb\r\n"},
      {"raw lines, the last one LF", {"a\r\n", "b\n"}, true, {}, "a\r\nb\r\n"},
      {"raw lines, the first one LF", {"a\n", "b\r\n"}, true, {}, "a\r\nb\r\n"},
      {"raw lines, no terminator", {"a\r\nb"}, true, {}, "a\r\nb\r\n"},
      {"raw lines, an empty LF line", {"a\r\n\nb\r\n"}, true, {}, "a\r\n\r\nb\r\n"},
  };
  for (const auto& c : cases) {
    std::string input;
    for (const std::string& piece : c.inputs) input += piece;
    for (const std::size_t buffer_size : {2, 1024}) {
      StringSink sink;
      sink.source = input;
      LineWriter writer(sink, buffer_size);
      writer.StartComparing();
      std::size_t line = 0;
      for (const std::string& piece : c.inputs) {
        writer.ComparingWith(piece);
        if (!c.raw) {
          // Line by line, as many of the lines as this input holds.
          for (std::size_t taken = 0; line < c.lines.size() && taken < piece.size(); ++line) {
            writer.Line(c.lines[line].data(), c.lines[line].size());
            taken += c.lines[line].size() + 2;
          }
        } else {
          writer.RawLines(piece.data(), piece.data() + piece.size());
        }
      }
      for (; line < c.lines.size(); ++line) writer.Line(c.lines[line].data(), c.lines[line].size());
      const bool unchanged = writer.FinishComparing(true);
      writer.Flush();
      EXPECT_EQ(unchanged, c.output == input) << c.name;
      EXPECT_EQ(sink.bytes, unchanged ? "" : c.output) << c.name << ", buffer " << buffer_size;
    }
  }
}

// Bytes left out after the input given (a Ctrl-Z cut) make the output
// differ even when it equals all that was given.
TEST(LineWriterTest, ComparingWithAnIncompleteInputFindsAChange) {
  const std::string old_bytes("a\r\n\x1A", 4);
  StringSink sink;
  sink.source = old_bytes;
  LineWriter writer(sink);
  writer.StartComparing();
  const std::string_view text = sink.source.substr(0, 3);
  writer.ComparingWith(text);
  writer.RawLines(text.data(), text.data() + text.size());
  EXPECT_FALSE(writer.FinishComparing(false));
  writer.Flush();
  EXPECT_EQ(sink.bytes, "a\r\n");
}

// A line is cut when it holds "%!" or a lone CR; "%" alone is a byte the
// copy stops at and passes over.
bool CutAt(const void*, const char* at) { return at[1] == '!'; }

bool PlainCut(const std::string& line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '%' && i + 1 < line.size() && line[i + 1] == '!') return true;
    if (line[i] == '\r' && i + 1 < line.size()) return true;
  }
  return false;
}

// Driven as the stripper drives it (a line that holds a stop replaced by
// another, a line too long for the buffer written the other way), the copy
// that stops must give the plain result at every buffer size, in its own
// buffer and in lent memory, with stops on both sides of every flush.
TEST(LineWriterTest, CopyToAStopWritesTheLinesBeforeIt) {
  std::mt19937 random(3);
  const PrefixFilter percent({"%"});
  const char alphabet[] = {'x', 'x', 'x', 'x', '%', '!', '\n', '\r', '\n'};
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const std::size_t length = random() % 600;
    while (text.size() < length) {
      text += random() % 3 != 0 ? 'x' : alphabet[random() % sizeof alphabet];
    }
    // Every line but the last ends in LF or CR LF.
    std::string expected;
    for (std::size_t start = 0; start < text.size();) {
      std::size_t lf = text.find('\n', start);
      if (lf == std::string::npos) lf = text.size();
      std::string line = text.substr(start, lf - start);
      if (!PlainCut(line) && !line.empty() && line.back() == '\r' && lf < text.size()) {
        line.pop_back();
      }
      if (PlainCut(line) || (lf == text.size() && !line.empty() && line.back() == '\r')) {
        expected += "<cut>\r\n";
      } else {
        expected += line + "\r\n";
      }
      start = lf + 1;
    }
    const std::size_t buffer_size = std::vector<std::size_t>{2, 3, 5, 16, 64, 4096}[round % 6];
    const CopyStops stops = {&percent, true, CutAt, nullptr};
    for (const bool lend : {false, true}) {
      LendingSink sink(2 * text.size() + 16, lend ? buffer_size : 0);
      LineWriter writer(sink, buffer_size);
      const char* p = text.data();
      const char* const end = p + text.size();
      while (p < end) {
        const LineWriter::StopLine stop = writer.RawLinesUntil(p, end, stops);
        if (stop.line == end) break;
        const char* lf = static_cast<const char*>(std::memchr(stop.line, '\n', end - stop.line));
        const char* const next = lf != nullptr ? lf + 1 : end;
        const std::string line(stop.line, lf != nullptr ? lf : end);
        const bool cut = PlainCut(line) || (lf == nullptr && !line.empty() && line.back() == '\r');
        if (stop.stop) {
          ASSERT_TRUE(cut) << line;
        } else {
          ASSERT_GT(line.size() + 2, buffer_size) << "a short line taken for a long one";
        }
        if (cut) {
          writer.Line("<cut>", 5);
        } else {
          writer.RawLines(stop.line, next);
        }
        p = next;
      }
      writer.Flush();
      ASSERT_EQ(sink.Bytes(), expected)
          << "round " << round << ", buffer " << buffer_size << (lend ? ", lent" : "");
    }
  }
}

}  // namespace
}  // namespace textlines
