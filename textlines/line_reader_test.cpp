#include "textlines/line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/temp_dir.h"
#include "textlines/errors.h"

namespace textlines {
namespace {

using Lines = std::vector<std::string>;
using testing_support::TempDir;
using testing_support::WriteFile;

// Set by the build for the Windows executable, where the system reports a
// few faults differently.
constexpr bool kOnWindows = TEXSNIP_ON_WINDOWS;

Lines ReadAll(const std::string& path, std::size_t buffer_size) {
  LineReader reader(buffer_size);
  reader.Open(path);
  Lines lines;
  while (!reader.AtEnd()) lines.push_back(reader.NextLine());
  reader.Finish();
  return lines;
}

struct Case {
  const char* name;
  std::string bytes;
  Lines lines;
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"empty file", "", {}},
      {"LF then CR LF", "\nx\r\ny", {"", "x", "y"}},
      {"Ctrl-Z first in file", std::string("\x1A more\nlines\n"), {}},
      {"Ctrl-Z after LF",
       std::string("a\n\x1A"
                   "b\n"),
       {"a"}},
      {"Ctrl-Z after CR LF",
       std::string("a\r\n\x1A"
                   "b\n"),
       {"a"}},
      {"Ctrl-Z after a removed CR is content",
       std::string("\r\x1A"
                   "b\n"),
       {"\x1A"
        "b"}},
      {"Ctrl-Z inside a line is content",
       std::string("a\x1A"
                   "b\nc\x1A\n"),
       {"a\x1A"
        "b",
        "c\x1A"}},
      {"trailing CR makes an empty line", "a\n\r", {"a", ""}},
      {"CR run before LF", "a\r\r\nb", {"a", "b"}},
      {"lone CR inside a line", "a\rb\n", {"ab"}},
      {"terminator at end adds no line", "a\n", {"a"}},
      {"blank lines kept", "\n\r\n\n", {"", "", ""}},
      {"CR only", "\r\r", {""}},
      {"other bytes pass through",
       std::string("\0\x80\xFF\t x \n", 8),
       {std::string("\0\x80\xFF\t x ", 7)}},
      {"1000 bytes without terminator", std::string(1000, 'q'), {std::string(1000, 'q')}},
  };
  return cases;
}

// Every case must read the same whatever the read size, which puts each CR
// LF pair and each Ctrl-Z on every side of a buffer refill.
TEST(LineReaderTest, LineModelHoldsForEveryReadSize) {
  TempDir dir;
  for (const Case& c : Cases()) {
    WriteFile(dir / "f", c.bytes);
    for (std::size_t size : {1, 2, 3, 4, 5, 7, 16, 17, 128, 65536}) {
      EXPECT_EQ(ReadAll(dir / "f", size), c.lines) << c.name << ", read size " << size;
    }
  }
}

TEST(LineReaderTest, CrLfSplitAtEveryPosition) {
  TempDir dir;
  const std::string bytes = "first\r\nsecond\r\r\nthird\r\n";
  WriteFile(dir / "f", bytes);
  for (std::size_t size = 1; size <= bytes.size(); ++size) {
    EXPECT_EQ(ReadAll(dir / "f", size), (Lines{"first", "second", "third"})) << size;
  }
}

// A Ctrl-Z inside a line stays content at every file offset, also where a
// 128-byte reader would have started a new fill.
TEST(LineReaderTest, CtrlZInsideLineIsContentAtEveryOffset) {
  TempDir dir;
  for (std::size_t offset = 1; offset <= 260; ++offset) {
    const std::string line = std::string(offset, 'x') + "\x1A" + "tail";
    WriteFile(dir / "f", line + "\nnext\n");
    ASSERT_EQ(ReadAll(dir / "f", 128), (Lines{line, "next"})) << offset;
  }
}

TEST(LineReaderTest, LineLongerThanAnyBufferComesOutWhole) {
  TempDir dir;
  std::string line;
  for (int i = 0; i < 300000; ++i) line += static_cast<char>('a' + i % 26);
  WriteFile(dir / "f", line + "\r\n" + line);
  EXPECT_EQ(ReadAll(dir / "f", 7), (Lines{line, line}));
  EXPECT_EQ(ReadAll(dir / "f", LineReader::kDefaultBufferSize), (Lines{line, line}));
}

TEST(LineReaderTest, SkipLeadingConsumesOnlyAnExactPrefix) {
  TempDir dir;
  const std::string bom = "\xEF\xBB\xBF";
  struct SkipCase {
    std::string bytes;
    bool skipped;
    Lines lines;
  };
  const std::vector<SkipCase> cases = {
      {bom + "x\ny", true, {"x", "y"}},
      {bom, true, {""}},
      {bom + "\n", true, {""}},
      // After the prefix the reader is inside the first line.
      {bom + "\x1A" + "x",
       true,
       {"\x1A"
        "x"}},
      {"\xEF\xBB"
       "x\n",
       false,
       {"\xEF\xBB"
        "x"}},
      {"\xEF\xBB", false, {"\xEF\xBB"}},
      {"\r" + bom + "x", false, {bom + "x"}},
      {"", false, {}},
  };
  for (const SkipCase& c : cases) {
    WriteFile(dir / "f", c.bytes);
    for (std::size_t size : {1, 2, 3, 4, 65536}) {
      LineReader reader(size);
      reader.Open(dir / "f");
      EXPECT_EQ(reader.SkipLeading(bom), c.skipped) << size;
      Lines lines;
      while (!reader.AtEnd()) lines.push_back(reader.NextLine());
      EXPECT_EQ(lines, c.lines) << "read size " << size;
    }
  }
}

TEST(LineReaderTest, OpenFailuresRaiseInOutErrorWithTheirCode) {
  TempDir dir;
  LineReader reader;
  try {
    reader.Open(dir / "missing");
    FAIL() << "no error raised";
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.Code(), 2);
    EXPECT_EQ(e.Message(), "File not found");
  }
  try {
    reader.Open(dir / "missing/deeper");
    FAIL() << "no error raised";
  } catch (const EInOutError& e) {
    // POSIX finds no entry; Windows finds no directory to look in.
    EXPECT_EQ(e.Code(), kOnWindows ? 3 : 2);
  }
}

TEST(LineReaderTest, ReadingADirectoryRaisesAccessDenied) {
  TempDir dir;
  LineReader reader;
  try {
    // POSIX opens a directory and refuses the first read; Windows refuses
    // the open itself.
    reader.Open(dir.path());
    EXPECT_FALSE(kOnWindows) << "the open should have failed";
    reader.AtEnd();
    FAIL() << "no error raised";
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.Code(), 5);
  }
}

}  // namespace
}  // namespace textlines
