// The streaming stripper against the line rule fed line by line, and
// against the plain model, under every rule and buffer size.

#include "markers/stream_stripper.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "markers/block_stripper.h"
#include "tests/line_list.h"
#include "tests/model/model.h"
#include "tests/temp_dir.h"
#include "textlines/line_reader.h"

namespace markers {
namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

// The rule as stated, from the plain model: each line read, every start
// marker tried on it in list order, the line kept or not before the end
// test, and the kept lines written with CR LF.
std::string PlainStrip(const MarkerList& markers, const std::string& path) {
  textlines::LineReader reader;
  reader.Open(path);
  testing_support::LineList lines;
  while (!reader.AtEnd()) lines.push_back(reader.NextLine());
  return testing_support::LineListContent(model::StripLines(markers, lines));
}

struct Stripped {
  std::string bytes;  // the new content
  bool unchanged = false;
};

// Streams the file through the stripper as the rewrite does. A comparing
// writer reports a file whose new bytes are its old ones and then passes
// nothing on; otherwise what it passes on must be the whole new content.
Stripped StreamStrip(const MarkerList& markers, const std::string& path, std::size_t read_size,
                     std::size_t write_size, bool compare, Rules rules = {}) {
  const MarkerSearch search(markers);
  textlines::LineReader reader(read_size);
  reader.Open(path);
  const std::string old_bytes = testing_support::ReadFile(path);
  textlines::StringSink sink;
  sink.source = old_bytes;
  textlines::LineWriter writer(sink, write_size);
  StreamStripper stripper(search, writer, rules);
  if (compare) writer.StartComparing();
  char* block = nullptr;
  std::size_t size = 0;
  while (reader.NextBlock(&block, &size)) {
    if (compare) writer.ComparingWith(std::string_view(block, size));
    stripper.Feed(block, size);
  }
  Stripped result;
  result.unchanged = compare && writer.FinishComparing(!reader.EndedAtCtrlZ());
  writer.Flush();
  if (result.unchanged) {
    EXPECT_EQ(sink.bytes, "") << "an unchanged file must not be written";
    result.bytes = old_bytes;
  } else {
    result.bytes = sink.bytes;
  }
  return result;
}

void ExpectSameAsPlain(const MarkerList& markers, const std::string& text, const std::string& label,
                       std::vector<std::size_t> read_sizes = {1, 2, 3, 5, 8, 13, 64, 262144}) {
  TempDir dir;
  WriteFile(dir / "f.tex", text);
  const std::string expected = PlainStrip(markers, dir / "f.tex");
  // Small reads and writes put markers, CRs and Ctrl-Zs on every side of
  // a buffer boundary.
  for (const std::size_t read_size : read_sizes) {
    for (const std::size_t write_size : {2, 7, 300, 1048576}) {
      for (const bool compare : {false, true}) {
        const Stripped stripped =
            StreamStrip(markers, dir / "f.tex", read_size, write_size, compare);
        ASSERT_EQ(stripped.bytes, expected)
            << label << ", read size " << read_size << ", write size " << write_size
            << (compare ? ", comparing" : "");
        ASSERT_EQ(stripped.unchanged, compare && expected == text)
            << label << ", read size " << read_size << ", write size " << write_size;
      }
    }
  }
}

const MarkerList kPrivate = {"%<*private>", "%</private>"};

// The kept lines of a file through a BlockStripper fed line by line.
std::string LineByLine(const MarkerList& markers, const std::string& path, Rules rules) {
  textlines::LineReader reader;
  reader.Open(path);
  BlockStripper stripper(markers, rules);
  testing_support::LineList lines;
  while (!reader.AtEnd()) {
    std::string line = reader.NextLine();
    if (stripper.Keep(line)) lines.push_back(std::move(line));
  }
  return testing_support::LineListContent(lines);
}

// Nested and whole-line blocks come out of the stream as the line rule
// gives them, wherever the buffers part the text.
TEST(StreamStripperTest, NestedAndWholeLineBlocksAsTheLineRuleGivesThem) {
  const MarkerList markers = {"\\begin{p}", "\\end{p}", "\\begin{f}", "\\end{f}"};
  const std::vector<std::string> pieces = {"\\begin{p}", "\\end{p}", "\\begin{f}", "\\end{f}",
                                           "x",          " ",        "\t",         "\n",
                                           "\n",         "\n",       "\r\n",       "\r"};
  std::mt19937 random(29);
  TempDir dir;
  for (int round = 0; round < 150; ++round) {
    std::string text;
    for (std::size_t n = random() % 50; n > 0; --n) text += pieces[random() % pieces.size()];
    WriteFile(dir / "f.tex", text);
    for (const Rules rules : {Rules{Nesting::kNested}, Rules{Nesting::kFlat, Match::kWholeLine},
                              Rules{Nesting::kNested, Match::kWholeLine}}) {
      const std::string expected = LineByLine(markers, dir / "f.tex", rules);
      for (const std::size_t read_size : {std::size_t{3}, std::size_t{16}, std::size_t{262144}}) {
        for (const bool compare : {false, true}) {
          ASSERT_EQ(StreamStrip(markers, dir / "f.tex", read_size, 300, compare, rules).bytes,
                    expected)
              << testing::PrintToString(text) << " nesting " << static_cast<int>(rules.nesting)
              << " match " << static_cast<int>(rules.match) << " read size " << read_size;
        }
      }
    }
  }
  // A nest whose inner block lies past the first 256 KiB that a read takes.
  const std::string filler = std::string(100, 'y') + "\n";
  std::string text = "a\n\\begin{p}\n";
  while (text.size() < 300 * 1024) text += filler;
  text += "  \\begin{p}\n" + filler + "\\end{p}\n" + filler + "\\end{p}  \nz\n";
  WriteFile(dir / "f.tex", text);
  for (const Rules rules : {Rules{Nesting::kNested}, Rules{Nesting::kNested, Match::kWholeLine}}) {
    EXPECT_EQ(StreamStrip(markers, dir / "f.tex", 262144, 1048576, false, rules).bytes,
              "a\r\nz\r\n");
  }
}

TEST(StreamStripperTest, SameLinesAsThePlainRule) {
  const struct {
    const char* name;
    MarkerList markers;
    std::string text;
  } cases[] = {
      {"block in the middle", kPrivate, "a\n%<*private>\nb\n%</private>\nc\n"},
      {"block at the start and the end", kPrivate,
       "%<*private>\nb\n%</private>\nc\n%<*private>\nd"},
      {"unterminated last line kept", kPrivate, "a\nb"},
      {"CR LF lines", kPrivate, "a\r\n%<*private>\r\nb\r\n%</private>\r\nc\r\n"},
      {"marker split by a lone CR", kPrivate, "a\n%<*pri\rvate>\nb\n%</priv\rate>\nc\n"},
      {"lone CRs elsewhere", kPrivate, "a\rb\n\r\nc\r\r\nd\r"},
      {"Ctrl-Z ends the text", kPrivate,
       std::string("a\n%<*private>\nb\n\x1A"
                   "c\n")},
      {"Ctrl-Z inside a line", kPrivate, std::string("a\x1A\n%<*private>\x1A\nb\n%</private>\nc")},
      {"Ctrl-Z behind a lone CR", kPrivate,
       std::string("a\n\r\x1A"
                   "b\nc\n")},
      {"Ctrl-Z first", kPrivate,
       std::string("\x1A"
                   "a\n")},
      {"empty text", kPrivate, ""},
      {"only LFs", kPrivate, "\n\n\n"},
      {"start and end on one line", kPrivate, "a %<*private> x %</private>\nb\n"},
      {"later pair moves the block", {"A1", "A2", "B1", "B2"}, "x\nA1\nB1\nA2\ny\nB2\nz\n"},
      {"last start in list order wins", {"A1", "A2", "B1", "B2"}, "B1 A1\nA2\nB2\nz\n"},
      {"same marker twice", {"S", "E", "S", "F"}, "x\nS\nE\ny\nF\nz\n"},
      {"empty end marker", {"S", ""}, "x\nS\ny\n"},
      {"empty start marker", {"", "E", "S", "T"}, "x\nE\nS\nT\ny\n"},
      {"odd list", {"S", "E", "ODD"}, "x\nODD\nE\nS\ny\n"},
      {"no markers", {}, "x\r\ny\rz\n"},
      {"marker inside another",
       {"<<<", ">>", "<<", ">>>"},
       "a\n<<<\n>>\nb\n>>>\nc\n<<\nd\n>>\ne\n"},
      {"one-byte markers", {"%", "$"}, "a\n%\nb\n$\nc\n"},
      {"bytes of any value",
       {std::string("\0", 1), std::string("\xFF", 1)},
       std::string("a\n\0\nb\n\xFF\nc\n", 10)},
      // Texts that are their own output, and texts one byte away from it.
      {"already CR LF", kPrivate, "a\r\n\r\nb\r\n"},
      {"kept end marker, already CR LF", kPrivate, "a\r\n%</private>\r\nb\r\n"},
      {"one LF among CR LFs", kPrivate, "a\r\nb\nc\r\n"},
      {"kept end marker with LF, then an empty line", kPrivate, "a\r\n%</private>\n\nb\r\n"},
      {"last line without its terminator", kPrivate, "a\r\nb\r\nc"},
      {"last line without its LF", kPrivate, "a\r\nb\r\nc\r"},
      {"block removed from CR LF text", kPrivate, "a\r\n%<*private>\r\nb\r\n%</private>\r\n"},
      {"block to the end of CR LF text", kPrivate, "a\r\n%<*private>\r\nb\r\n"},
      {"lone CR in CR LF text", kPrivate, "a\r\nb\rc\r\n"},
      {"Ctrl-Z after CR LF text", kPrivate, std::string("a\r\nb\r\n\x1A")},
      {"Ctrl-Z inside a CR LF line", kPrivate, std::string("a\x1A\r\nb\r\n")},
  };
  for (const auto& c : cases) ExpectSameAsPlain(c.markers, c.text, c.name);
}

TEST(StreamStripperTest, LineLongerThanEveryBuffer) {
  std::string line(200000, 'x');
  line[150000] = '\r';
  ExpectSameAsPlain(kPrivate, "a\n" + line + "\n%<*private>" + line + "\nb\n%</private>\n" + line,
                    "long lines", {7, 4096, 65536});
}

TEST(StreamStripperTest, SameLinesAsThePlainRuleOnRandomText) {
  std::mt19937 random(11);
  const std::string alphabet = "ab%<\n\n\r\x1A";
  for (int round = 0; round < 150; ++round) {
    MarkerList markers(random() % 6);
    for (std::string& marker : markers) {
      const std::size_t length = random() % 4;
      for (std::size_t i = 0; i < length; ++i) marker += alphabet[random() % 4];
    }
    std::string text;
    const std::size_t length = random() % 80;
    for (std::size_t i = 0; i < length; ++i) {
      // Ctrl-Z is kept rare so that most texts run past it.
      const char c = alphabet[random() % alphabet.size()];
      text += c == '\x1A' && random() % 4 != 0 ? 'a' : c;
    }
    ExpectSameAsPlain(markers, text, "round " + std::to_string(round));
  }
}

// Long texts, so that lines are copied many vector steps at a time while
// markers, their first bytes alone, lone CRs and CR LFs turn up at every
// offset of a step, and the writer's buffer fills in the middle of lines.
TEST(StreamStripperTest, SameLinesAsThePlainRuleOnLongText) {
  std::mt19937 random(13);
  const MarkerList markers = {"%<*p>", "%</p>", "#begin", "#end"};
  const char* const pieces[] = {"%<*p>", "%</p>", "#begin", "#end", "%", "#", "\r", "\r\n"};
  for (int round = 0; round < 40; ++round) {
    std::string text;
    const std::size_t length = 2000 + random() % 20000;
    while (text.size() < length) {
      const std::size_t run = random() % 150;
      for (std::size_t i = 0; i < run; ++i) text += static_cast<char>('a' + random() % 26);
      text += random() % 4 == 0 ? pieces[random() % 8] : "\n";
    }
    ExpectSameAsPlain(markers, text, "round " + std::to_string(round), {100, 4096, 262144});
  }
}

// Lines that mostly end in CR LF already, so that many texts are their own
// output and the others differ from it in a byte or two, anywhere.
TEST(StreamStripperTest, FindsTextsThatAreTheirOwnOutput) {
  std::mt19937 random(12);
  const MarkerList markers = {"%<", "%>"};
  const char* const pieces[] = {"ab", "%<", "%>", "\r", "\n", "\x1A"};
  int unchanged = 0;
  for (int round = 0; round < 150; ++round) {
    std::string text;
    const int lines = static_cast<int>(random() % 12);
    for (int line = 0; line < lines; ++line) {
      const int length = static_cast<int>(random() % 4);
      for (int i = 0; i < length; ++i) {
        // Markers, lone CRs, LFs and Ctrl-Zs one piece in five or so.
        text += pieces[random() % 5 == 0 ? 1 + random() % 5 : 0];
      }
      text += random() % 15 == 0 ? "\n" : "\r\n";
    }
    // Now and then the last line loses its LF.
    if (!text.empty() && random() % 6 == 0) text.pop_back();
    TempDir dir;
    WriteFile(dir / "f.tex", text);
    if (PlainStrip(markers, dir / "f.tex") == text) ++unchanged;
    ExpectSameAsPlain(markers, text, "round " + std::to_string(round), {1, 3, 16, 262144});
  }
  // Both outcomes must have been tried often.
  EXPECT_GT(unchanged, 20);
  EXPECT_LT(unchanged, 130);
}

}  // namespace
}  // namespace markers
