#include "textlines/line_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace textlines {
namespace {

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

}  // namespace
}  // namespace textlines
