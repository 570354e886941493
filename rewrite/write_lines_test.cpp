/*
 * Checks the exact bytes a list of lines becomes, on disk and in memory, then a missing file that
 * can be created and one that cannot.
 */
#include "rewrite/write_lines.h"

#include <gtest/gtest.h>

#include "tests/temp_dir.h"
#include "textlines/errors.h"

namespace rewrite {
namespace {

using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

TEST(WriteLinesTest, EveryLineEndsInCrLf) {
  // The last case states its length, 3, since a bare literal would stop at the leading NUL; its
  // own CR is kept and CR LF follows, making 5 bytes.
  const struct {
    LineList lines;
    std::string bytes;
  } cases[] = {
      {{}, ""},
      {{""}, "\r\n"},
      {{"", "x", "y"}, "\r\nx\r\ny\r\n"},
      {{std::string("\0\x1A\r", 3)}, std::string("\0\x1A\r\r\n", 5)},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // A longer old content must not survive past the new end.
    WriteFile(dir / "f", std::string(100, '#'));
    WriteLines(dir / "f", c.lines);
    EXPECT_EQ(ReadFile(dir / "f"), c.bytes);
    EXPECT_EQ(LineListContent(c.lines), c.bytes);
  }
}

TEST(WriteLinesTest, CreatesAMissingFile) {
  TempDir dir;
  WriteLines(dir / "new.tex", {"a"});
  EXPECT_EQ(ReadFile(dir / "new.tex"), "a\r\n");
}

TEST(WriteLinesTest, UncreatableFileRaisesFCreateErrorWithThePathGiven) {
  TempDir dir;
  // The directory `no/such` is never made, so the file cannot be created.
  const std::string path = dir / "no/such/dir.tex";
  try {
    WriteLines(path, {"a"});
    FAIL() << "no error raised";
  } catch (const textlines::EFCreateError& e) {
    EXPECT_EQ(e.Message(), "Cannot create file " + path);
    EXPECT_STREQ(e.Kind(), "EFCreateError");
  }
}

}  // namespace
}  // namespace rewrite
