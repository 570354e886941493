#include "markers/stream_stripper.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "markers/block_stripper.h"
#include "tests/temp_dir.h"
#include "textlines/line_reader.h"
#include "textlines/write_lines.h"

namespace markers {
namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

// The rule as stated: read each line, try every start marker on it in list
// order, keep it before the end test, and write the kept lines with CR LF.
std::string PlainStrip(const MarkerList& markers, const std::string& path) {
  textlines::LineReader reader;
  reader.Open(path);
  textlines::LineList kept;
  bool dropping = false;
  std::size_t open_pair = 0;
  while (!reader.AtEnd()) {
    const std::string line = reader.NextLine();
    for (std::size_t i = 0; i < markers.size(); i += 2) {
      if (Occurs(markers[i], line)) {
        dropping = true;
        open_pair = i;
      }
    }
    if (!dropping) kept.push_back(line);
    if (dropping && open_pair + 1 < markers.size() && Occurs(markers[open_pair + 1], line)) {
      dropping = false;
    }
  }
  return textlines::LineListContent(kept);
}

std::string StreamStrip(const MarkerList& markers, const std::string& path, std::size_t read_size,
                        std::size_t write_size) {
  const MarkerSearch search(markers);
  textlines::LineReader reader(read_size);
  reader.Open(path);
  textlines::StringSink sink;
  textlines::LineWriter writer(sink, write_size);
  StreamStripper stripper(search, writer);
  char* block = nullptr;
  std::size_t size = 0;
  while (reader.NextBlock(&block, &size)) stripper.Feed(block, size);
  writer.Flush();
  return sink.bytes;
}

void ExpectSameAsPlain(const MarkerList& markers, const std::string& text, const std::string& label,
                       std::vector<std::size_t> read_sizes = {1, 2, 3, 5, 8, 13, 64, 262144}) {
  TempDir dir;
  WriteFile(dir / "f.tex", text);
  const std::string expected = PlainStrip(markers, dir / "f.tex");
  // Small reads and writes put markers, CRs and Ctrl-Zs on every side of
  // a buffer boundary.
  for (const std::size_t read_size : read_sizes) {
    for (const std::size_t write_size : {2, 7, 1048576}) {
      ASSERT_EQ(StreamStrip(markers, dir / "f.tex", read_size, write_size), expected)
          << label << ", read size " << read_size << ", write size " << write_size;
    }
  }
}

const MarkerList kPrivate = {"%<*private>", "%</private>"};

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

}  // namespace
}  // namespace markers
