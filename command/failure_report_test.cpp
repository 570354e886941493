/*
 * Fixes the report of a failed run byte by byte, since its callers read it by lines. Only the
 * functions that return text are called, so nothing goes to standard output.
 */
#include "command/failure_report.h"

#include <gtest/gtest.h>

namespace command {
namespace {

// EXPECT_STREQ compares the characters; EXPECT_EQ on these pointers would compare addresses.
TEST(FailureReportTest, FullStopOnlyWhereMissing) {
  const struct {
    std::string message;
    const char* stop;
  } cases[] = {
      {"File access denied", "."}, {"Done.", ""}, {"", ""}, {".", ""}, {"ends with dots..", ""},
      {"ends with a blank ", "."},
  };
  for (const auto& c : cases) EXPECT_STREQ(FullStop(c.message), c.stop) << c.message;
}

TEST(FailureReportTest, ExactBytes) {
  // The location is padded with zeros to eight upper-case hex digits, so 0x1A2B shows as 00001A2B.
  EXPECT_EQ(FailureReport("EInOutError", "texsnip", 0x1A2B, "File access denied"),
            "Exception EInOutError in module texsnip at 00001A2B.\nFile access denied.\r\n");
  EXPECT_EQ(
      FailureReport("EFCreateError", "ts.exe", 0xDEADBEEF, "Cannot create file ro.tex"),
      "Exception EFCreateError in module ts.exe at DEADBEEF.\nCannot create file ro.tex.\r\n");
  // An empty message gets no full stop, but its line stays: LF is followed at once by CR LF.
  EXPECT_EQ(FailureReport("EWriteError", "t", 0, ""),
            "Exception EWriteError in module t at 00000000.\n\r\n");
}

// A file name may hold CR and LF bytes; callers read the report by lines, so
// those show as "?" and every other byte is left alone.
TEST(FailureReportTest, LineBreaksInANameShowAsQuestionMarks) {
  // Breaks are replaced before the full stop is chosen: "ends.\n" becomes "ends.?", which no
  // longer ends in a stop and so gets one.
  const struct {
    std::string message;
    std::string second_line;
  } cases[] = {
      {"Cannot create file bad\nname.tex", "Cannot create file bad?name.tex.\r\n"},
      {"Cannot create file a\r\nb\r.tex", "Cannot create file a??b?.tex.\r\n"},
      {"Cannot create file ends.\n", "Cannot create file ends.?.\r\n"},
      {"Cannot create file \t\x1A\xFF.tex", "Cannot create file \t\x1A\xFF.tex.\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FailureReport("EFCreateError", "texsnip", 0x10, c.message),
              "Exception EFCreateError in module texsnip at 00000010.\n" + c.second_line)
        << c.message;
  }
  EXPECT_EQ(FailureReport("EInOutError", "two\nlines", 0, "x"),
            "Exception EInOutError in module two?lines at 00000000.\nx.\r\n");
}

}  // namespace
}  // namespace command
